// The run-time files of the four work modes against golden files, and the restart.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nw_config.h"
#include "nw_export.h"
#include "nw_test_env.h"

namespace {

using nw_test::Root;
using nw_test::Slurp;

uint32_t A(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

std::string RunDir() { return Root() + "/run/network"; }

class NwExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests share one root folder, so output left by an earlier test would show up in
        // Files() and RestartLog(). The single quotes keep a path with blanks together as one
        // shell argument.
        ASSERT_EQ(system(("rm -rf '" + Root() + "/run' '" + Root() + "/restart.log' '" + Root() + "/exit_code'").c_str()), 0);
        // Installed again before each test, because the failure test deletes the S40network
        // script.
        nw_test::InstallRestartStub(Root());
        // The golden settings: the defaults with LTE filled in, each device set, DNS override on.
        m_cfg.DefaultConfig();
        // strcpy checks no bounds: each text must fit its field with the terminating zero, so the
        // six-digit PIN needs seven bytes.
        std::strcpy(m_cfg.m_lte.apn, "internet.example");
        std::strcpy(m_cfg.m_lte.username, "user1");
        std::strcpy(m_cfg.m_lte.password, "pw1");
        std::strcpy(m_cfg.m_lte.pin, "123456");
        m_cfg.m_lte.auth_type = 2;
        // These values go in by position. Address, mask and gateway are handed over as the same
        // type, so reordering the members of NW_ETHERNET_IP would swap them without a compile
        // error.
        m_cfg.m_eth[kEthSlotEth0] = {1, 1, A("10.1.1.5"), A("255.255.255.0"), A("10.1.1.1")};
        m_cfg.m_eth[kEthSlotWlan0] = {1, 0, A("192.168.10.1"), A("255.255.255.0"), A("192.168.10.254")};
        m_cfg.m_eth[kEthSlotEth0_2] = {1, 0, A("172.16.0.9"), A("255.255.0.0"), A("0.0.0.0")};
        m_cfg.m_dns = {1, A("1.1.1.1"), A("8.8.4.4")};
    }
    // The tests compare this list as a whole, so an extra file fails them as much as a missing
    // one. Expected names must stand in sorted order, "ifcfg-eth0" before "ifcfg-eth0:2".
    std::vector<std::string> Files() const { return common_test::ListDir(RunDir()); }
    std::string RestartLog() const { return Slurp(Root() + "/restart.log"); }

    NWConfig m_cfg;
};

struct ModeCase {
    int mode;
    std::vector<std::string> files;
};

TEST_F(NwExportTest, EachWorkModeWritesItsGoldenFilesThenRestarts) {
    // Mode 0 is the only one with br0 files and has no address file for eth0 or wlan0. Modes 1 and
    // 2 differ in the device that gets the DHCP server file, and mode 3 has none.
    const ModeCase cases[] = {
        {0, {"ifcfg-br0", "ifcfg-dhcpd-br0", "ifcfg-lte", "ifcfg-wlan0-wireless", "networks"}},
        {1, {"ifcfg-dhcpd-wlan0", "ifcfg-eth0", "ifcfg-eth0:2", "ifcfg-lte", "ifcfg-wlan0", "ifcfg-wlan0-wireless", "networks"}},
        {2, {"ifcfg-dhcpd-eth0", "ifcfg-eth0", "ifcfg-eth0:2", "ifcfg-lte", "ifcfg-wlan0", "ifcfg-wlan0-wireless", "networks"}},
        {3, {"ifcfg-eth0", "ifcfg-eth0:2", "ifcfg-lte", "ifcfg-wlan0", "ifcfg-wlan0-wireless", "networks"}},
    };
    // STATION_SOURCE_DIR must be set in the environment, since the golden files are looked up
    // below it.
    const std::string golden = common_test::TempDir().Path(), src = std::getenv("STATION_SOURCE_DIR");
    // Start-up clears the temporaries of exactly these files.
    const std::vector<std::string> known = RunFilePaths();
    for (const ModeCase& c : cases) {
        for (const std::string& f : c.files) {
            EXPECT_EQ(std::count(known.begin(), known.end(), RunDir() + "/" + f), 1) << f << " is not a known run-time file";
        }
        // An export leaves other modes' files in place, so each mode needs an emptied folder for
        // the exact list check. Removing the log ties the "restart" line below to this mode's
        // export.
        ASSERT_EQ(system(("rm -rf '" + RunDir() + "' '" + Root() + "/restart.log'").c_str()), 0);
        m_cfg.m_workMode = c.mode;
        ASSERT_EQ(export_config(m_cfg), 0) << c.mode;
        EXPECT_EQ(Files(), c.files) << "mode " << c.mode;
        for (const std::string& f : c.files) {
            const std::string want = src + "/tests/network/golden/mode" + std::to_string(c.mode) + "/" + f;
            EXPECT_EQ(Slurp(RunDir() + "/" + f), Slurp(want)) << "mode " << c.mode << " file " << f;
        }
        EXPECT_EQ(RestartLog(), "restart\n") << c.mode;
        // The wireless file holds WIFI_PASSWD as plain text and the LTE settings include a
        // password and a PIN, hence access for the owner alone.
        EXPECT_EQ(nw_test::FileMode(RunDir() + "/ifcfg-lte"), 0600);
        EXPECT_EQ(nw_test::FileMode(RunDir() + "/ifcfg-wlan0-wireless"), 0600);
    }
}

TEST_F(NwExportTest, ModeSwitchRewritesOnlyTheNewModesFiles) {
    m_cfg.m_workMode = 1;
    ASSERT_EQ(export_config(m_cfg), 0);
    m_cfg.m_workMode = 0;
    ASSERT_EQ(export_config(m_cfg), 0);
    // Mode 1 leaves seven files and mode 0 writes five, three of them under the same names
    // (ifcfg-lte, ifcfg-wlan0-wireless, networks): 7 + 5 - 3 = 9 names.
    EXPECT_EQ(Files(), (std::vector<std::string>{"ifcfg-br0", "ifcfg-dhcpd-br0", "ifcfg-dhcpd-wlan0", "ifcfg-eth0",
                                                 "ifcfg-eth0:2", "ifcfg-lte", "ifcfg-wlan0", "ifcfg-wlan0-wireless",
                                                 "networks"}));
    // Position 0 means the file begins with this line, so networks was replaced and not appended
    // to.
    EXPECT_EQ(Slurp(RunDir() + "/networks").find("charger_work_mode=lte_bridge\n"), 0u);
}

TEST_F(NwExportTest, DefaultsAndVariants) {
    NWConfig d;
    d.DefaultConfig();
    ASSERT_EQ(export_config(d), 0);
    EXPECT_EQ(Slurp(RunDir() + "/ifcfg-br0"),
              "TYPE=Ethernet\nDEVICE=br0\nBOOTPROTO=none\nIPADDR=192.168.0.1\nNETMASK=255.255.255.0\nGATEWAY=0.0.0.0\n");
    EXPECT_EQ(Slurp(RunDir() + "/networks"),
              "charger_work_mode=lte_bridge\ncharger_priority_first=wwan0\ncharger_priority_second=eth0\n"
              "charger_priority_third=wlan0\n");  // DNS override off: four lines
    // The changes add up on the same object, and each export has to overwrite what the one before
    // wrote.
    d.m_wlan.work_mode = 0;
    d.m_lte.enable = 0;
    d.m_dhcpd.enable = 0;
    ASSERT_EQ(export_config(d), 0);
    EXPECT_EQ(Slurp(RunDir() + "/ifcfg-wlan0-wireless"),
              "DEVICE=wlan0\nENABLE=true\nWIFI_MODE=STA\nWIFI_SSID=\"ev_charger\"\nENCRYPT_TYPE=\"WPA2-PSK\"\n"
              "WIFI_PASSWD=40962751\n");
    EXPECT_EQ(Slurp(RunDir() + "/ifcfg-lte"), "TYPE=Lte\nDEVICE=wwan0\nENABLE=false\n");
    EXPECT_EQ(Slurp(RunDir() + "/ifcfg-dhcpd-br0"), "TYPE=UDHCPD_CONFIG\nDEVICE=br0\nENABLE=false\n");
    // Switching Wi-Fi off drops the mode, SSID and passphrase lines, not just the flag.
    d.m_wlan.enable = 0;
    ASSERT_EQ(export_config(d), 0);
    EXPECT_EQ(Slurp(RunDir() + "/ifcfg-wlan0-wireless"), "DEVICE=wlan0\nENABLE=false\n");
}

TEST_F(NwExportTest, FailuresAreReportedAndStopTheRestart) {
    // The restart's own result is the answer.
    common_test::WriteFile(Root() + "/exit_code", "3\n");
    // The files are written here and only the restart fails, so its 3 must come through unchanged.
    // Both helper files are then removed, to let the later steps start with an empty log.
    EXPECT_EQ(export_config(m_cfg), 3);
    unlink((Root() + "/exit_code").c_str());
    unlink((Root() + "/restart.log").c_str());
    // An unknown work mode writes nothing.
    ASSERT_EQ(system(("rm -rf '" + RunDir() + "'").c_str()), 0);
    m_cfg.m_workMode = 4;
    EXPECT_EQ(export_config(m_cfg), -1);
    EXPECT_TRUE(Files().empty());
    // A file that cannot be written: no restart.
    m_cfg.m_workMode = 0;
    ASSERT_EQ(nw_test::MkdirP(RunDir() + "/ifcfg-lte"), 0);  // a folder where the file should go
    EXPECT_EQ(export_config(m_cfg), -1);
    EXPECT_EQ(RestartLog(), "");
    // No restart script at all.
    ASSERT_EQ(system(("rm -rf '" + RunDir() + "' '" + Root() + "/ubi/local/apps/network/S40network'").c_str()), 0);
    // Removing the run folder also took away the blocking ifcfg-lte folder, so the missing script
    // is what fails here. Only "not 0" is checked, not a particular code.
    EXPECT_NE(export_config(m_cfg), 0);
    EXPECT_EQ(export_ip_config(kNetDeviceWwan, m_cfg), -2);
}

}  // namespace
