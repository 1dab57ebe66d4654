// NWConfig and network.xml: defaults on a bad file, names in any case, what Save leaves out, a full
// round trip, and saves cut off by kill -9 that always leave a valid file.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <pugixml.hpp>
#include <random>
#include <string>

#include "nw_config.h"
#include "nw_test_env.h"

namespace {

using nw_test::Slurp;

uint32_t A(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

class NwConfigTest : public ::testing::Test {
protected:
    std::string Path() const { return m_dir.File("network.xml"); }
    common_test::TempDir m_dir;
};

void ExpectDefaults(const NWConfig& c) {
    EXPECT_EQ(c.m_workMode, kNwModeLteBridge);
    EXPECT_EQ(c.m_priority.first, kNetDeviceWwan);
    EXPECT_EQ(c.m_priority.second, kNetDeviceEth);
    EXPECT_EQ(c.m_priority.third, kNetDeviceWlan);
    EXPECT_EQ(c.m_lte.enable, 1);
    EXPECT_STREQ(c.m_lte.apn, "");
    EXPECT_EQ(c.m_eth[kEthSlotBr0].enable, 1);
    EXPECT_EQ(c.m_eth[kEthSlotBr0].bootproto, 0);
    EXPECT_EQ(c.m_eth[kEthSlotBr0].ip, A("192.168.0.1"));
    EXPECT_EQ(c.m_eth[kEthSlotBr0].netmask, A("255.255.255.0"));
    EXPECT_EQ(c.m_eth[kEthSlotBr0].gateway, A("0.0.0.0"));
    EXPECT_EQ(c.m_wlan.enable, 1);
    EXPECT_EQ(c.m_wlan.work_mode, 1);
    EXPECT_STREQ(c.m_wlan.ssid, "ev_charger");
    EXPECT_EQ(c.m_wlan.channel, 6);
    EXPECT_EQ(c.m_wlan.auth, 3);
    EXPECT_EQ(c.m_dhcpd.enable, 1);
    EXPECT_EQ(c.m_dhcpd.start, A("192.168.0.100"));
    EXPECT_EQ(c.m_dhcpd.end, A("192.168.0.200"));
    EXPECT_EQ(c.m_dhcpd.gateway, A("192.168.0.1"));
    EXPECT_EQ(c.m_dhcpd.dns1, A("114.114.114.114"));
    EXPECT_EQ(c.m_dhcpd.dns2, A("8.8.8.8"));
}

TEST_F(NwConfigTest, MissingOrCorruptFileGivesTheDefaultsAndIsRewritten) {
    const char* contents[] = {nullptr, "", "<root><work_mode>lte_bridge</work", "not xml at all", "<other/>"};
    for (const char* text : contents) {
        unlink(Path().c_str());
        unlink((Path() + ".bad").c_str());
        if (text != nullptr) common_test::WriteFile(Path(), text);
        NWConfig c(Path().c_str());
        c.m_wlan.enable = 0;  // a value the defaults must replace
        ASSERT_EQ(c.Load(Path().c_str()), 0);
        // A refused file is kept beside its replacement, owner-only; a missing one leaves nothing.
        if (text == nullptr) {
            EXPECT_EQ(access((Path() + ".bad").c_str(), F_OK), -1);
        } else {
            EXPECT_EQ(Slurp(Path() + ".bad"), text);
            EXPECT_EQ(nw_test::FileMode(Path() + ".bad"), 0600);
        }
        ExpectDefaults(c);
        EXPECT_STREQ(c.m_wlan.passphrase, "40962751");  // the shipped default setting
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(Path().c_str())) << "defaults not written";
        EXPECT_STREQ(doc.select_node("/root/work_mode").node().text().get(), "lte_bridge");
        EXPECT_EQ(nw_test::FileMode(Path()), 0600);  // holds passwords
    }
}

TEST_F(NwConfigTest, DefaultPassphraseComesFromTheSetting) {
    NWConfig c(Path().c_str());
    c.m_apPassphrase = "73510286";
    c.DefaultConfig();
    EXPECT_STREQ(c.m_wlan.passphrase, "73510286");
}

TEST_F(NwConfigTest, NamesInAnyCaseSavedInTheTablesSpelling) {
    common_test::WriteFile(Path(),
                           "<root><work_mode>LTE_STA_WAN</work_mode><priority><first>ETH0</first><second>Wlan0</second>"
                           "<third>br0</third></priority><wireless><enable>1</enable><work_mode>ap</work_mode>"
                           "<auth>wpa-psk</auth><ssid>x</ssid><channel>11</channel></wireless></root>");
    NWConfig c(Path().c_str());
    ASSERT_EQ(c.Load(Path().c_str()), 0);
    EXPECT_EQ(c.m_workMode, kNwModeLteStaWan);
    EXPECT_EQ(c.m_priority.first, kNetDeviceEth);
    EXPECT_EQ(c.m_priority.second, kNetDeviceWlan);
    EXPECT_EQ(c.m_priority.third, kNetDeviceBridge);
    EXPECT_EQ(c.m_wlan.work_mode, 1);
    EXPECT_EQ(c.m_wlan.auth, 2);
    // Missing addresses read as 255.255.255.255, missing numbers as 0.
    EXPECT_EQ(c.m_eth[kEthSlotEth0].ip, 0xFFFFFFFFu);
    EXPECT_EQ(c.m_eth[kEthSlotEth0].enable, 0);
    ASSERT_EQ(c.Save(Path().c_str()), 0);
    const std::string text = Slurp(Path());
    EXPECT_NE(text.find("<work_mode>lte_sta_wan</work_mode>"), std::string::npos) << text;
    EXPECT_NE(text.find("<first>eth0</first>"), std::string::npos);
    EXPECT_NE(text.find("<auth>WPA-PSK</auth>"), std::string::npos);
    EXPECT_NE(text.find("\t\t<first>"), std::string::npos) << "one tab per level";
}

TEST_F(NwConfigTest, WifiOffSavesOnlyItsEnableAndStaModeNoChannel) {
    common_test::WriteFile(Path(), "<root><work_mode>lte_bridge</work_mode><wireless><enable>0</enable></wireless></root>");
    NWConfig c(Path().c_str());
    ASSERT_EQ(c.Load(Path().c_str()), 0);
    EXPECT_EQ(c.m_wlan.enable, 0);
    ASSERT_EQ(c.Save(Path().c_str()), 0);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(Path().c_str()));
    pugi::xml_node w = doc.child("root").child("wireless");
    EXPECT_TRUE(w.child("enable"));
    EXPECT_EQ(std::distance(w.children().begin(), w.children().end()), 1);

    c.m_wlan.enable = 1;
    c.m_wlan.work_mode = 0;  // STA
    c.m_wlan.channel = 9;
    std::strcpy(c.m_wlan.ssid, "home");
    ASSERT_EQ(c.Save(Path().c_str()), 0);
    ASSERT_TRUE(doc.load_file(Path().c_str()));
    EXPECT_FALSE(doc.select_node("/root/wireless/channel"));
    EXPECT_STREQ(doc.select_node("/root/wireless/ssid").node().text().get(), "home");
    // DNS servers only with the override on, DHCP addresses only with the server on.
    EXPECT_FALSE(doc.select_node("/root/dns/dns1"));
}

TEST_F(NwConfigTest, SaveThenLoadKeepsEverySetting) {
    NWConfig c(Path().c_str());
    c.DefaultConfig();
    c.m_workMode = kNwModeLteStaGw;
    c.m_priority = {kNetDeviceBridge, kNetDeviceWlan, kNetDeviceEth};
    std::strcpy(c.m_lte.apn, "0123456789012345678901234567890123456789");  // 40 characters
    std::strcpy(c.m_lte.username, "user");
    std::strcpy(c.m_lte.password, "secret");
    std::strcpy(c.m_lte.pin, "123456");  // all six digits stay
    std::strcpy(c.m_wlan.ssid, "abcdefghijklmnopqrstuvwxyz012345");  // 32 characters
    c.m_eth[kEthSlotEth0] = {1, 1, A("10.0.0.2"), A("255.0.0.0"), A("10.0.0.1")};
    c.m_eth[kEthSlotEth0_2] = {1, 0, A("172.16.1.2"), A("255.255.0.0"), A("172.16.0.1")};
    c.m_dns = {1, A("1.1.1.1"), A("9.9.9.9")};
    ASSERT_EQ(c.Save(Path().c_str()), 0);
    NWConfig d(Path().c_str());
    ASSERT_EQ(d.Load(Path().c_str()), 0);
    EXPECT_EQ(d.m_workMode, kNwModeLteStaGw);
    EXPECT_EQ(d.m_priority.first, kNetDeviceBridge);
    EXPECT_STREQ(d.m_lte.apn, c.m_lte.apn);
    EXPECT_STREQ(d.m_lte.username, "user");
    EXPECT_STREQ(d.m_lte.password, "secret");
    EXPECT_STREQ(d.m_lte.pin, "123456");
    EXPECT_STREQ(d.m_wlan.ssid, c.m_wlan.ssid);
    EXPECT_STREQ(d.m_wlan.passphrase, "40962751");
    for (int slot = 0; slot < kEthSlotCount; ++slot) {
        EXPECT_EQ(std::memcmp(&d.m_eth[slot], &c.m_eth[slot], sizeof(NW_ETHERNET_IP)), 0) << slot;
    }
    EXPECT_EQ(std::memcmp(&d.m_dhcpd, &c.m_dhcpd, sizeof(NW_DHCPD_CONFIG)), 0);
    EXPECT_EQ(d.m_dns.dns2, A("9.9.9.9"));
}

// network.xml as the station has always written it, byte for byte: element order, one tab per
// level, what each switch leaves out (Wi-Fi mode and texts only with enable 1, the channel only in
// AP mode, DHCP addresses only with the server on, DNS servers only with the override on).
struct SavedFileCase {
    const char* name;  // golden/xml/<name>.xml
    void (*set)(NWConfig& c);
    const char* golden = nullptr;  // another case's file, when the bytes are the same
};

void FullSettings(NWConfig& c) {
    c.m_workMode = kNwModeLteStaGw;
    c.m_priority = {kNetDeviceBridge, kNetDeviceWwan, kNetDeviceEth};
    std::strcpy(c.m_lte.apn, "internet.example");
    std::strcpy(c.m_lte.username, "user1");
    std::strcpy(c.m_lte.password, "pw1");
    std::strcpy(c.m_lte.pin, "123456");
    c.m_lte.auth_type = 2;
    std::strcpy(c.m_wlan.ssid, "My Station");
    c.m_wlan.channel = 11;
    c.m_eth[kEthSlotEth0] = {1, 1, A("10.1.1.5"), A("255.255.255.0"), A("10.1.1.1")};
    c.m_eth[kEthSlotWlan0] = {1, 0, A("192.168.10.1"), A("255.255.255.0"), A("192.168.10.254")};
    c.m_eth[kEthSlotEth0_2] = {0, 0, A("172.16.0.9"), A("255.255.0.0"), A("0.0.0.0")};
    c.m_dns = {1, A("1.1.1.1"), A("8.8.4.4")};
}

const SavedFileCase kSavedFiles[] = {
    {"full", FullSettings},
    {"sta_dhcpd_off", [](NWConfig& c) {
         FullSettings(c);
         c.m_lte.enable = 5;  // saved as 1
         c.m_wlan.work_mode = 0;
         c.m_dhcpd.enable = 0;
         c.m_dns.enable = 0;
     }},
    {"lte_and_wifi_off", [](NWConfig& c) {
         FullSettings(c);
         c.m_lte.enable = 0;
         c.m_wlan.enable = 0;  // off: only the enable element
         c.m_workMode = 7;     // outside the table: an empty element
     }},
    // An enable flag other than 0 is "on" (as a SET takes it): saved as 1, with every Wi-Fi field.
    {"wifi_enable_2", [](NWConfig& c) {
         FullSettings(c);
         c.m_wlan.enable = 2;
     }, "full"},
};

TEST_F(NwConfigTest, SaveWritesTheStationsFileByteForByte) {
    const std::string golden = std::string(std::getenv("STATION_SOURCE_DIR")) + "/tests/network/golden/xml/";
    for (const SavedFileCase& f : kSavedFiles) {
        NWConfig c(Path().c_str());
        c.DefaultConfig();
        f.set(c);
        ASSERT_EQ(c.Save(Path().c_str()), 0) << f.name;
        EXPECT_EQ(Slurp(Path()), Slurp(golden + (f.golden != nullptr ? f.golden : f.name) + ".xml")) << f.name;
    }
}

// A hand-edited network.xml gets the checks of a D-Bus SET: a text the run-time files cannot
// carry, a name outside its table or an impossible address keeps the field's default (or, for a
// field without one, what it held) and is logged with its key and value, secrets masked.
struct LoadCheckCase {
    const char* name;
    const char* path;   // the element edited by hand
    const char* value;  // its new text
    const char* kept;   // the element as the loaded settings save it again
    const char* shown;  // the value as the warning shows it; nullptr: no warning
};

const LoadCheckCase kLoadChecks[] = {
    {"ssid_breaks_its_quotes", "/root/wireless/ssid", "x\"; reboot; echo \"", "ev_charger", "x\"; reboot; echo \""},
    {"ssid_line_feed", "/root/wireless/ssid", "a\nWIFI_MODE=STA", "ev_charger", "a\\x0aWIFI_MODE=STA"},
    {"ssid_blank_and_utf8_accepted", "/root/wireless/ssid", "Caf\xc3\xa9 5G", "Caf\xc3\xa9 5G", nullptr},
    {"apn_command_substitution", "/root/lte/apn", "net$(touch x)", "", "net$(touch x)"},
    {"apn_blank", "/root/lte/apn", "my apn", "", "my apn"},
    {"apn_equals_sign", "/root/lte/apn", "a=b", "", "a=b"},
    {"lte_password_semicolon", "/root/lte/passwd", "pw;reboot", "", "******"},
    {"lte_pin_backquotes", "/root/lte/pin", "1`id`", "", "******"},
    {"wifi_passphrase_backquotes", "/root/wireless/passwd", "pass`reboot`", "******", "******"},
    {"wifi_passphrase_blank", "/root/wireless/passwd", "two words", "******", "******"},
    {"eth0_address_impossible", "/root/eth0/ip", "192.168.0.999", "0.0.0.0", "192.168.0.999"},
    {"br0_address_impossible", "/root/br0/ip", "192.168.0.999", "192.168.0.1", "192.168.0.999"},
    {"dhcp_dns_a_name", "/root/dhcpd/dns1", "dns.example", "114.114.114.114", "dns.example"},
    {"dns_override_short", "/root/dns/dns2", "1.1.1", "0.0.0.0", "1.1.1"},
    {"work_mode_unknown", "/root/work_mode", "lte_turbo", "lte_bridge", "lte_turbo"},
    {"priority_not_an_uplink", "/root/priority/first", "eth0_2", "wwan0", "eth0_2"},
    {"wifi_mode_unknown", "/root/wireless/work_mode", "mesh", "AP", "mesh"},
    {"wifi_auth_unknown", "/root/wireless/auth", "WPA3", "WPA2-PSK", "WPA3"},
    // Numbers: a whole decimal text that fits the SET record's byte; flags are kept as 0 or 1.
    {"channel_above_a_byte", "/root/wireless/channel", "300", "6", "300"},
    {"channel_above_an_int", "/root/wireless/channel", "99999999999", "6", "99999999999"},
    {"channel_negative", "/root/wireless/channel", "-7", "6", "-7"},
    {"channel_trailing_text", "/root/wireless/channel", "1abc", "6", "1abc"},
    {"channel_a_command", "/root/wireless/channel", "1; reboot", "6", "1; reboot"},
    {"channel_a_fraction", "/root/wireless/channel", "11.5", "6", "11.5"},
    {"channel_indented_accepted", "/root/wireless/channel", "\n\t\t13\n\t", "13", nullptr},
    {"channel_255_accepted", "/root/wireless/channel", "255", "255", nullptr},
    {"lte_enable_wraps_to_0_in_32_bits", "/root/lte/enable", "4294967296", "1", "4294967296"},
    {"lte_enable_trailing_text", "/root/lte/enable", "0abc", "1", "0abc"},
    {"eth0_enable_2_is_on", "/root/eth0/enable", "2", "1", nullptr},
    {"eth0_bootproto_junk_keeps_what_it_held", "/root/eth0/bootproto", "1; reboot", "0", "1; reboot"},
    {"dhcpd_enable_negative", "/root/dhcpd/enable", "-1", "1", "-1"},
    {"dns_enable_a_word", "/root/dns/enable", "yes", "0", "yes"},
};

TEST_F(NwConfigTest, LoadChecksEachFieldAsASetDoes) {
    for (const LoadCheckCase& c : kLoadChecks) {
        SCOPED_TRACE(c.name);
        NWConfig seed(Path().c_str());
        seed.DefaultConfig();
        FullSettings(seed);
        ASSERT_EQ(seed.Save(Path().c_str()), 0);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(Path().c_str()));
        pugi::xml_node node = doc.select_node(c.path).node();
        ASSERT_TRUE(node);
        node.text().set(c.value);
        ASSERT_TRUE(doc.save_file(Path().c_str(), "\t"));

        NWConfig loaded(Path().c_str());
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(loaded.Load(Path().c_str()), 0);
        const std::string log = ::testing::internal::GetCapturedStdout();
        const std::string again = m_dir.File("again.xml");
        ASSERT_EQ(loaded.Save(again.c_str()), 0);
        ASSERT_TRUE(doc.load_file(again.c_str()));
        const std::string kept = doc.select_node(c.path).node().text().get();
        if (std::strcmp(c.kept, "******") == 0) {
            EXPECT_EQ(kept, "40962751");  // the default passphrase
        } else {
            EXPECT_EQ(kept, c.kept);
        }
        if (c.shown == nullptr) {
            EXPECT_EQ(log.find(std::string(c.path) + ": \""), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(std::string(c.path) + ": \"" + c.shown + "\""), std::string::npos) << log;
        }
        if (std::strcmp(c.shown == nullptr ? "" : c.shown, "******") == 0) {
            EXPECT_EQ(log.find(c.value), std::string::npos) << "secret in the log: " << log;
            EXPECT_EQ(log.find("40962751"), std::string::npos) << "default secret in the log: " << log;
        }
        // Every other field came through unchanged.
        EXPECT_EQ(loaded.m_eth[kEthSlotWlan0].gateway, A("192.168.10.254"));
    }
}

TEST_F(NwConfigTest, XmlHelpers) {
    NWConfig c(Path().c_str());
    EXPECT_EQ(c.config_set_string("//root//a/b", "x"), 0);  // repeated slashes are skipped
    EXPECT_EQ(c.config_get_string("/root/a/b"), "x");
    EXPECT_EQ(c.config_set_int("/root/a/n", 42), 0);
    EXPECT_EQ(c.config_get_int("/root/a/n"), 42);
    EXPECT_EQ(c.config_get_int("/root/none"), 0);
    EXPECT_EQ(c.config_get_string("/root/none"), "");
    c.config_add_node("/root/a/c");
    c.config_add_node("/root/a/c2");
    EXPECT_EQ(c.config_del("/root/a/*"), 4);
    EXPECT_EQ(c.config_get_string("[bad xpath"), "");
    EXPECT_EQ(c.config_del("[bad xpath"), -1);
}

// A child saves over and over; kill -9 cuts it off at random moments. The file on disk must
// always be one whole document (the old or the new).
TEST_F(NwConfigTest, KillDuringSavesLeavesAValidFile) {
    NWConfig seed(Path().c_str());
    seed.DefaultConfig();
    ASSERT_EQ(seed.Save(Path().c_str()), 0);
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            NWConfig c(Path().c_str());
            c.DefaultConfig();
            bool told = false;
            for (int i = 0;; ++i) {
                c.m_workMode = i % 4;
                c.m_wlan.channel = i % 13;
                c.Save(Path().c_str());
                if (!told) {
                    ssize_t n = write(ready[1], "r", 1);
                    (void)n;
                    told = true;
                }
            }
        }
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);  // the child has finished one save and goes on
        close(ready[0]);
        usleep(static_cast<useconds_t>(rng() % 3000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pugi::xml_document doc;
        const pugi::xml_parse_result r = doc.load_file(Path().c_str());
        ASSERT_TRUE(r) << "round " << round << ": " << r.description();
        ASSERT_TRUE(doc.select_node("/root/dns/enable")) << "round " << round << ": cut short";
    }
    // Temporary files of killed saves may stay behind; they never replace the real one.
    NWConfig c(Path().c_str());
    EXPECT_EQ(c.Load(Path().c_str()), 0);
}

}  // namespace

// The station root of this test program (one per process, see nw_test_env.h).
static ::testing::Environment* const g_rootEnv = ::testing::AddGlobalTestEnvironment(new nw_test::RootEnvironment);
