// The network program end to end: started below a temporary station root with a stub restart
// script, on a private dbus-daemon; called through the platform layer and with busctl/dbus-send.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/lock_plants.h"
#include "../common/test_util.h"
#include "evse_frame.h"
#include "libzq.h"
#include "mono_clock.h"
#include "nw_start.h"
#include "zq_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(uint16_t cmd, const Bytes& data, uint16_t msgId = 0xFFFF) {
    Bytes out(data.size() + 11);
    const int n = EvseFrameEncode(cmd, msgId, data.data(), static_cast<int>(data.size()), out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string Lines(const std::string& path) { return common_test::ReadFile(path); }

int FileMode(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

class NetworkDbusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_root.Path().empty());
        InstallRestartStub(m_root.Path());
        ASSERT_TRUE(m_bus.Start()) << m_bus.Error();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
    }
    void TearDown() override {
        dbs_connect_uninit();
        m_network.Kill(SIGTERM);
    }

    // The stub restart script marks its start and end around a short pause, so that two restarts
    // running at once would show up interleaved in order.log.
    static void InstallRestartStub(const std::string& root) {
        const std::string dir = root + "/ubi/local/apps/network";
        ASSERT_EQ(system(("mkdir -p '" + dir + "' '" + root + "/ubi/conf/network'").c_str()), 0);
        common_test::WriteFile(dir + "/S40network",
                               "#!/bin/sh\n"
                               "echo \"begin $$\" >> '" + root + "/order.log'\n"
                               "sleep 0.1\n"
                               "echo \"end $$\" >> '" + root + "/order.log'\n"
                               "echo \"$@\" >> '" + root + "/restart.log'\n");
        chmod((dir + "/S40network").c_str(), 0755);
    }

    static std::string Program() {
        const char* bin = std::getenv("STATION_BIN_DIR");
        return std::string(bin != nullptr ? bin : ".") + "/network";
    }

    void StartNetwork(const std::vector<std::string>& args = {}) {
        setenv("STATION_ROOT", m_root.Path().c_str(), 1);
        std::vector<std::string> argv = {Program()};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(m_network.Start(argv));
        unsetenv("STATION_ROOT");
        ASSERT_EQ(dbs_connect_init("NWTEST", nullptr), kZqOk);
        // Up once it answers.
        Bytes data;
        ASSERT_TRUE(zq_test::WaitFor([&] { return Call(0x060D, {}, &data) == kZqOk; })) << m_network.Output();
    }

    // One call; the answer's data (the frame checked) in *data. kZqOk, or the layer's error, or 1
    // for an answer that is no frame (an empty answer included).
    int Call(uint16_t cmd, const Bytes& payload, Bytes* data, int timeoutMs = 15000) {
        const Bytes f = Frame(cmd, payload);
        return CallRaw(f, cmd, data, timeoutMs);
    }
    int CallRaw(const Bytes& f, uint16_t cmd, Bytes* data, int timeoutMs = 15000) {
        METHOD_DATA d{static_cast<int>(f.size()), const_cast<uint8_t*>(f.data()), "NETWORKING.Message", timeoutMs};
        uint8_t buf[1024];
        int len = -1;
        const int rc = dbs_send_method_sync(&d, sizeof(buf), &len, buf);
        data->clear();
        if (rc != kZqOk) return rc;
        EvseFrameView v{};
        if (len < 11 || EvseFrameParse(buf, len, &v) != kEvseFrameOk || v.funcCode != cmd) return 1;
        data->assign(v.data, v.data + v.dataLen);
        return kZqOk;
    }

    std::string Root() const { return m_root.Path(); }

    // Runs the program to its end below root (a second instance, -h); its status and output.
    static zq_test::RunResult RunNetwork(const std::string& root, const std::vector<std::string>& args) {
        setenv("STATION_ROOT", root.c_str(), 1);
        std::vector<std::string> argv = {Program()};
        argv.insert(argv.end(), args.begin(), args.end());
        zq_test::RunResult r = zq_test::Run(argv);
        unsetenv("STATION_ROOT");
        return r;
    }

    common_test::TempDir m_root;
    zq_test::PrivateBus m_bus;
    zq_test::Process m_network;
};

struct BusRoundTrip {
    const char* what;
    uint16_t setCmd;
    Bytes set;
    uint16_t getCmd;
    Bytes getArg;
};

TEST_F(NetworkDbusTest, SetThenGetRoundTripsOverTheBus) {
    StartNetwork();
    Bytes lte(88, 0);
    lte[0] = 1;
    std::string apn = "cmnet";
    std::copy(apn.begin(), apn.end(), lte.begin() + 1);
    lte[81] = '1', lte[82] = '2', lte[83] = '3', lte[84] = '4';
    Bytes wifi(68, 0);
    wifi[0] = 1, wifi[1] = 1, wifi[2] = 'S', wifi[34] = 3, wifi[35] = 2, wifi[36] = 'p', wifi[37] = 'w';
    const BusRoundTrip cases[] = {
        {"LTE", 0x0601, lte, 0x0602, {}},
        {"Wi-Fi", 0x0603, wifi, 0x0604, {}},
        {"eth0", 0x0605, {0, 1, 0, 10, 2, 3, 4, 255, 255, 255, 0, 10, 2, 3, 1}, 0x0606, {0}},
        {"DHCP server", 0x060A, {1, 10, 0, 0, 100, 10, 0, 0, 200, 255, 255, 255, 0, 10, 0, 0, 1, 1, 1, 1, 1, 8, 8, 8, 8}, 0x060B, {}},
        {"work mode", 0x060C, {2, 3, 0, 1}, 0x060D, {}},
        {"DNS", 0x0610, {1, 1, 1, 1, 1, 8, 8, 4, 4}, 0x0611, {}},
    };
    for (const BusRoundTrip& c : cases) {
        Bytes data;
        ASSERT_EQ(Call(c.setCmd, c.set, &data), kZqOk) << c.what;
        EXPECT_EQ(data, Bytes{0}) << c.what;
        ASSERT_EQ(Call(c.getCmd, c.getArg, &data), kZqOk) << c.what;
        EXPECT_EQ(data, c.set) << c.what;
    }
    // busctl as the client, byte-exact: MODE_GET answers FF 6A A6, msg_id, length 8, code, data, CRC.
    const Bytes f = Frame(0x060D, {}, 0x0102);
    std::vector<std::string> argv = {"busctl", "--address=" + m_bus.Address(), "call", "org.evstation.NETWORKING",
                                     "/org/evstation/NETWORKING", "org.evstation.NETWORKING", "Message", "ay",
                                     std::to_string(f.size())};
    for (uint8_t b : f) argv.push_back(std::to_string(b));
    const auto r = zq_test::Run(argv);
    Bytes expect(15);
    const Bytes modeData = {2, 3, 0, 1};
    EvseFrameEncode(0x060D, 0x0102, modeData.data(), 4, expect.data(), 15);
    std::string text = "ay 15";
    for (uint8_t b : expect) text += " " + std::to_string(b);
    EXPECT_EQ(r.out, text + "\n");
}

TEST_F(NetworkDbusTest, Command2WritesTheFilesAndRunsTheRestartScript) {
    StartNetwork();
    EXPECT_EQ(Lines(Root() + "/restart.log"), "restart\n");  // at start-up
    Bytes data;
    ASSERT_EQ(Call(0x060C, {3, 0, 1, 2}, &data), kZqOk);
    ASSERT_EQ(Call(0x0609, {2}, &data), kZqOk);
    EXPECT_EQ(data, Bytes{0});
    EXPECT_EQ(Lines(Root() + "/restart.log"), "restart\nrestart\n");
    EXPECT_EQ(Lines(Root() + "/run/network/networks").find("charger_work_mode=lte_sta_wan\n"), 0u);
    // Command 3 saves network.xml; command 7 is refused.
    ASSERT_EQ(Call(0x0609, {3}, &data), kZqOk);
    EXPECT_EQ(data, Bytes{0});
    EXPECT_NE(Lines(Root() + "/ubi/conf/network/network.xml").find("lte_sta_wan"), std::string::npos);
    ASSERT_EQ(Call(0x0609, {7}, &data), kZqOk);
    EXPECT_EQ(data, Bytes{1});
}

TEST_F(NetworkDbusTest, ParallelCallersAreAppliedOneAtATime) {
    StartNetwork();
    constexpr int kCallers = 6;
    std::vector<std::thread> threads;
    std::vector<int> rcs(kCallers, -100);
    std::vector<Bytes> answers(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&, i] { rcs[i] = Call(0x0609, {2}, &answers[i], 30000); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(rcs[i], kZqOk) << i;
        EXPECT_EQ(answers[i], Bytes{0}) << i;
    }
    // Start-up's restart plus one per caller, never two at once: begin and end of the same run
    // always follow each other.
    const auto lines = common_test::SplitLines(Lines(Root() + "/order.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * (kCallers + 1)));
    for (size_t i = 0; i < lines.size(); i += 2) {
        ASSERT_EQ(lines[i].rfind("begin ", 0), 0u) << i;
        EXPECT_EQ(lines[i + 1], "end " + lines[i].substr(6)) << "restarts overlapped at line " << i;
    }
}

TEST_F(NetworkDbusTest, MalformedAndShortFramesGetNoAnswer) {
    StartNetwork();
    Bytes good = Frame(0x060D, {});
    Bytes longer = good;
    longer.push_back(0);
    Bytes badCrc = good;
    badCrc[9] ^= 0xFF;
    const Bytes cases[] = {{}, {0xFF, 0x6A, 0xA6}, Bytes(good.begin(), good.end() - 1), longer, badCrc,
                           Frame(0x0607, {1}), Frame(0x0601, {1, 2, 3})};
    int i = 0;
    for (const Bytes& f : cases) {
        Bytes data;
        const int rc = CallRaw(f, f.size() >= 9 ? static_cast<uint16_t>(f[7] << 8 | f[8]) : 0, &data);
        if (i == 6) {
            EXPECT_EQ(rc, kZqOk);
            EXPECT_EQ(data, Bytes{1}) << "a short SET record is refused";
        } else {
            EXPECT_EQ(rc, 1) << "case " << i << " was answered";
        }
        ++i;
    }
    // Still serving.
    Bytes data;
    EXPECT_EQ(Call(0x060D, {}, &data), kZqOk);
}

TEST_F(NetworkDbusTest, TheThreeSignals) {
    StartNetwork();
    const std::string bus = "--bus=" + m_bus.Address();
    auto signal = [&](const std::string& member, const std::string& arg) {
        std::vector<std::string> argv = {"dbus-send", bus, "--type=signal", "/org/evstation/networktest",
                                         "org.evstation.networktest." + member};
        if (!arg.empty()) argv.push_back(arg);
        const auto r = zq_test::Run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.out;
    };
    signal("sig_reset", "string:hello");
    EXPECT_TRUE(m_network.WaitOutput("Recieve reset signal!\nlen = 5 data = hello\n")) << m_network.Output();

    signal("sig_test_param", "");
    EXPECT_TRUE(m_network.WaitOutput("Recieve test signal!"));
    EXPECT_TRUE(zq_test::WaitFor([&] { return Lines(Root() + "/restart.log") == "restart\nrestart\n"; }));

    Bytes data;
    ASSERT_EQ(Call(0x060C, {1, 0, 1, 2}, &data), kZqOk);
    signal("sig_save_param", "");
    EXPECT_TRUE(m_network.WaitOutput("Recieve save signal!"));
    EXPECT_TRUE(zq_test::WaitFor([&] {
        return Lines(Root() + "/ubi/conf/network/network.xml").find("<work_mode>lte_ap_wan</work_mode>") != std::string::npos;
    }));
}

// The bus daemon goes away and comes back at the same address, 20 times (by turns killed as in
// a crash and stopped in order): each time the service logs the loss and the return, answers a
// busctl call again, and keeps no descriptor or thread of the lost connection; its signals are
// subscribed again.
TEST_F(NetworkDbusTest, BackOnTheBusAfterEachOfTwentyDaemonRestarts) {
    constexpr int kRestarts = 20;
    const std::string lost = "D-Bus connection lost: org.evstation.NETWORKING is off the bus until the bus is back";
    const std::string back = "D-Bus connection back: org.evstation.NETWORKING is on the bus again";
    StartNetwork();
    const pid_t pid = m_network.Pid();
    const int fds = zq_test::OpenFds(pid);
    const int threads = zq_test::Threads(pid);
    ASSERT_GT(fds, 0);
    const Bytes get = Frame(0x060D, {});
    std::vector<std::string> argv = {"busctl", "--address=" + m_bus.Address(), "--timeout=10", "call",
                                     "org.evstation.NETWORKING", "/org/evstation/NETWORKING",
                                     "org.evstation.NETWORKING", "Message", "ay", std::to_string(get.size())};
    for (uint8_t b : get) argv.push_back(std::to_string(b));
    const auto answers = [&] {
        const zq_test::RunResult r = zq_test::Run(argv);
        // "ay N 255 106 166 ...": an answer frame, not the empty answer.
        return r.exitCode == 0 && r.out.rfind("ay ", 0) == 0 && r.out.find(" 255 106 166 ") != std::string::npos;
    };
    ASSERT_TRUE(answers());
    for (int round = 1; round <= kRestarts; ++round) {
        SCOPED_TRACE(round);
        m_bus.StopDaemon(round % 2 != 0 ? SIGKILL : SIGTERM);
        ASSERT_TRUE(zq_test::WaitFor([&] { return m_network.CountOutput(lost) == round; })) << m_network.Output();
        ASSERT_TRUE(m_bus.StartDaemon()) << m_bus.Error();
        ASSERT_TRUE(zq_test::WaitFor(answers)) << "the service is not on the bus again";
        ASSERT_TRUE(zq_test::WaitFor([&] { return m_network.CountOutput(back) == round; })) << m_network.Output();
    }
    const auto r = zq_test::Run({"dbus-send", "--bus=" + m_bus.Address(), "--type=signal", "/org/evstation/networktest",
                                 "org.evstation.networktest.sig_reset", "string:again"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(m_network.WaitOutput("len = 5 data = again")) << "the signal subscription did not come back";
    EXPECT_TRUE(zq_test::WaitFor([&] { return zq_test::OpenFds(pid) == fds; }))
        << zq_test::OpenFds(pid) << " descriptors, " << fds << " before";
    EXPECT_TRUE(zq_test::WaitFor([&] { return zq_test::Threads(pid) == threads; }))
        << zq_test::Threads(pid) << " threads, " << threads << " before";
}

TEST_F(NetworkDbusTest, CorruptNetworkXmlAtStartGivesTheDefaults) {
    common_test::WriteFile(Root() + "/ubi/conf/network/network.xml", "<root><work_mode>lte_sta");
    common_test::WriteFile(Root() + "/ubi/conf/network/network.conf", "DEFAULT_AP_PASSPHRASE=83729104\n");
    StartNetwork();
    Bytes data;
    ASSERT_EQ(Call(0x060D, {}, &data), kZqOk);
    EXPECT_EQ(data, (Bytes{0, 2, 0, 1}));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((Root() + "/ubi/conf/network/network.xml").c_str()));
    EXPECT_STREQ(doc.select_node("/root/wireless/ssid").node().text().get(), "ev_charger");
    EXPECT_STREQ(doc.select_node("/root/wireless/passwd").node().text().get(), "83729104");
    EXPECT_NE(Lines(Root() + "/run/network/ifcfg-wlan0-wireless").find("WIFI_PASSWD=83729104\n"), std::string::npos);
    // No password in the program's log.
    m_network.Pump(50);
    EXPECT_EQ(m_network.Output().find("83729104"), std::string::npos) << m_network.Output();
}

}  // namespace

namespace {

// Only root and the station group may call the service or send its signals.
TEST_F(NetworkDbusTest, OtherUsersAreRefusedByTheBus) {
    StartNetwork();
    const Bytes f = Frame(0x060D, {});
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "busctl",
                                     "--address=" + m_bus.Address(), "call", "org.evstation.NETWORKING",
                                     "/org/evstation/NETWORKING", "org.evstation.NETWORKING", "Message", "ay",
                                     std::to_string(f.size())};
    for (uint8_t b : f) argv.push_back(std::to_string(b));
    const auto r = zq_test::Run(argv);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("ccess denied"), std::string::npos) << r.out;
    // A signal from that user never reaches the service.
    zq_test::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dbus-send", "--bus=" + m_bus.Address(),
                  "--type=signal", "/org/evstation/networktest", "org.evstation.networktest.sig_reset", "string:x"});
    Bytes data;
    ASSERT_EQ(Call(0x060D, {}, &data), kZqOk);
    // (A signal let through would have been handled by now; a short look for a line that must not come.)
    EXPECT_FALSE(m_network.WaitOutput("Recieve reset signal!", 500)) << m_network.Output();
}

}  // namespace

namespace {

// Every file and folder below root with its content and modification time: two snapshots are equal
// only when nothing was created, removed or written.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& below = "") {
    std::map<std::string, std::string> out;
    for (const std::string& name : common_test::ListDir(root + below)) {
        const std::string rel = below + "/" + name;
        struct stat st{};
        if (lstat((root + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[rel] = "folder";
            const auto inner = Snapshot(root, rel);
            out.insert(inner.begin(), inner.end());
        } else {
            out[rel] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                       common_test::ReadFile(root + rel);
        }
    }
    return out;
}

// A hand-edited network.xml: each text, name and address is checked as a SET of the field is
// before it reaches the run-time files, and temporaries of an interrupted save are cleared.
TEST_F(NetworkDbusTest, HandEditedNetworkXmlIsCheckedBeforeItReachesTheFiles) {
    const std::string conf = Root() + "/ubi/conf/network/";
    common_test::WriteFile(conf + "network.xml",
                           "<root><work_mode>lte_bridge</work_mode><priority><first>wwan0</first><second>eth0</second>"
                           "<third>wlan0</third></priority>"
                           "<lte><enable>1</enable><apn>net$(touch x)</apn><username>user 1</username>"
                           "<passwd>pw;reboot</passwd><pin>1234</pin></lte>"
                           "<wireless><enable>1</enable><work_mode>AP</work_mode><channel>6</channel>"
                           "<ssid>x\"; reboot; echo \"</ssid><passwd>pass`reboot`</passwd><auth>WPA2-PSK</auth></wireless>"
                           "<br0><enable>1</enable><bootproto>0</bootproto><ip>192.168.0.999</ip>"
                           "<netmask>255.255.255.0</netmask><gateway>0.0.0.0</gateway></br0>"
                           "<dhcpd><enable>1</enable><start>192.168.0.100</start><end>192.168.0.200</end>"
                           "<netmask>255.255.255.0</netmask><gateway>192.168.0.1</gateway><dns1>8.8.8.8</dns1>"
                           "<dns2>dns.example</dns2></dhcpd><dns><enable>0</enable></dns></root>");
    const char* stale[] = {"network.xml.tmpAb12Cd", "network.xml.tmpZZZZZZ"};
    const char* kept[] = {"network.xml.tmp", "network.xml.tmpToLong1", "other.xml.tmpAb12Cd"};
    for (const char* name : stale) common_test::WriteFile(conf + name, "<root><work_");
    for (const char* name : kept) common_test::WriteFile(conf + name, "x");
    StartNetwork();

    struct Line {
        const char* file;
        const char* line;
    };
    const Line present[] = {
        {"ifcfg-wlan0-wireless", "WIFI_SSID=\"ev_charger\"\n"}, {"ifcfg-wlan0-wireless", "WIFI_PASSWD=40962751\n"},
        {"ifcfg-lte", "APN=\n"},       {"ifcfg-lte", "USERNAME=\n"},        {"ifcfg-lte", "PASSWORD=\n"},
        {"ifcfg-lte", "PIN=1234\n"},   {"ifcfg-br0", "IPADDR=192.168.0.1\n"}, {"ifcfg-dhcpd-br0", "DNS2=8.8.8.8\n"},
        {"ifcfg-dhcpd-br0", "DNS1=8.8.8.8\n"},
    };
    for (const Line& l : present) {
        EXPECT_NE(Lines(Root() + "/run/network/" + l.file).find(l.line), std::string::npos)
            << l.file << " lacks " << l.line << Lines(Root() + "/run/network/" + l.file);
    }
    const char* warnings[] = {"/root/lte/apn: \"net$(touch x)\"", "/root/lte/username: \"user 1\"",
                              "/root/lte/passwd: \"******\"", "/root/wireless/ssid: \"x\"; reboot; echo \"\"",
                              "/root/wireless/passwd: \"******\"", "/root/br0/ip: \"192.168.0.999\"",
                              "/root/dhcpd/dns2: \"dns.example\""};
    for (const char* w : warnings) EXPECT_TRUE(m_network.WaitOutput(w)) << w << " not logged:\n" << m_network.Output();
    for (const char* secret : {"pw;reboot", "pass`reboot`", "40962751"}) {
        EXPECT_EQ(m_network.Output().find(secret), std::string::npos) << secret << " logged:\n" << m_network.Output();
    }
    const std::vector<std::string> left = common_test::ListDir(Root() + "/ubi/conf/network");
    for (const char* name : stale) EXPECT_EQ(std::count(left.begin(), left.end(), name), 0) << name << " left";
    for (const char* name : kept) EXPECT_EQ(std::count(left.begin(), left.end(), name), 1) << name << " removed";
    EXPECT_EQ(std::count(left.begin(), left.end(), "network.xml"), 1);
}

// A second network, below the same station root or another one on the same bus, ends as a failed
// registration does before it touches any file: no run-time file, no restart, no cleared
// temporary, and the first one goes on serving.
struct SecondCase {
    const char* name;
    bool serving;  // the first one is on the bus; else it is still starting and holds only its lock
    bool ownRoot;
};

TEST_F(NetworkDbusTest, SecondInstanceEndsBeforeTouchingAnyFile) {
    const SecondCase cases[] = {{"a first one still starting", false, false},
                                {"same station root", true, false},
                                {"another station root", true, true}};
    for (const SecondCase& c : cases) {
        int held = -1;
        if (!c.serving) {
            const std::string folder = Root() + kNetworkLockFile;
            ASSERT_EQ(system(("mkdir -p '" + folder.substr(0, folder.rfind('/')) + "'").c_str()), 0);
            held = open((Root() + kNetworkLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        } else if (m_network.Pid() <= 0) {
            StartNetwork();
            common_test::WriteFile(Root() + "/ubi/conf/network/network.xml.tmpQq12Rr", "<root>");
        }
        common_test::TempDir other;
        const std::string root = c.ownRoot ? other.Path() : Root();
        const auto before = Snapshot(root);
        const zq_test::RunResult r = RunNetwork(root, {});
        EXPECT_EQ(r.exitCode, 255) << c.name << ":\n" << r.out;
        EXPECT_NE(r.out.find("DBUS initialize error!\n"), std::string::npos) << c.name << ":\n" << r.out;
        EXPECT_EQ(Snapshot(root), before) << c.name;
        if (held >= 0) close(held);
    }
    EXPECT_EQ(Lines(Root() + "/restart.log"), "restart\n");
    Bytes data;
    EXPECT_EQ(Call(0x060D, {}, &data), kZqOk);
}

// A lock that another user could hold or take away (a link, no folder, a folder or file of another
// user or writable by others) refuses the start as a failed registration does, with the path and
// the reason in the log, before any file is touched; a held one is "another network service runs".
TEST_F(NetworkDbusTest, UnsafeLockRefusesTheStartBeforeTouchingAnyFile) {
    const std::string lock = Root() + kNetworkLockFile;
    const std::string elsewhere = Root() + "/elsewhere";
    for (const common_test::LockCase& c : common_test::LockCases()) {
        const int held = common_test::PlantLock(c, lock, elsewhere);
        const auto before = Snapshot(Root());
        const zq_test::RunResult r = RunNetwork(Root(), {});
        EXPECT_EQ(r.exitCode, 255) << c.name << ":\n" << r.out;
        EXPECT_NE(r.out.find("DBUS initialize error!\n"), std::string::npos) << c.name << ":\n" << r.out;
        const std::string line = c.plant == common_test::LockPlant::kHeld
                                     ? "another network service runs (" + lock + ")"
                                     : "the lock cannot be taken safely (" + common_test::LockProblem(c, lock) + ")";
        EXPECT_NE(r.out.find(line), std::string::npos) << c.name << ":\n" << r.out;
        EXPECT_EQ(Snapshot(Root()), before) << c.name;
        EXPECT_TRUE(common_test::ElsewhereUntouched(elsewhere)) << c.name;
        if (held >= 0) close(held);
    }
    EXPECT_EQ(access((Root() + "/restart.log").c_str(), F_OK), -1) << "the restart script ran";
}

// -h and --help print the usage and end with 0, with no other effect: nothing below the station
// root, no log file, no restart, with or without a network already serving.
TEST_F(NetworkDbusTest, HelpPrintsTheUsageAndDoesNothingElse) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"--help"}, {"-DL", Root() + "/network.log", "-h"}, {"-Dl", "7", "--help", "-DL", Root() + "/n.log"}};
    for (bool serving : {false, true}) {
        if (serving) StartNetwork();
        for (const auto& args : cases) {
            const auto before = Snapshot(Root());
            const zq_test::RunResult r = RunNetwork(Root(), args);
            EXPECT_EQ(r.exitCode, 0) << args[0] << ":\n" << r.out;
            EXPECT_EQ(r.out, "usage: network [-DF file] [-Df function] [-Dl level] [-DL logfile] [-h|--help]\n");
            EXPECT_EQ(Snapshot(Root()), before) << args[0];
        }
    }
}

// An option word after -DL is the next option, never the log path; an unknown option is passed
// over and named.
TEST_F(NetworkDbusTest, LogPathNeverBeginsWithADash) {
    common_test::TempDir cwd;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    ASSERT_EQ(chdir(cwd.Path().c_str()), 0);
    StartNetwork({"-DL", "-Dl", "7", "--bogus"});
    ASSERT_EQ(chdir(here), 0);
    EXPECT_TRUE(m_network.WaitOutput("-DL -Dl refused")) << m_network.Output();
    EXPECT_TRUE(m_network.WaitOutput("Option --bogus is unknown, passed over")) << m_network.Output();
    EXPECT_TRUE(m_network.WaitOutput("Trace level 7")) << m_network.Output();
    EXPECT_TRUE(common_test::ListDir(cwd.Path()).empty());
}

}  // namespace

namespace {

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string ReplacedAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A complete network.xml that differs from the defaults in each field the rows look at.
const std::string kEdited =
    "<root><work_mode>lte_bridge</work_mode><priority><first>wwan0</first><second>eth0</second>"
    "<third>wlan0</third></priority>"
    "<lte><enable>1</enable><apn>cmnet</apn><username>u1</username><passwd>lpw1</passwd><pin>1234</pin></lte>"
    "<wireless><enable>1</enable><work_mode>AP</work_mode><channel>11</channel><ssid>MySSID</ssid>"
    "<passwd>wifipass9</passwd><auth>WPA2-PSK</auth></wireless>"
    "<br0><enable>1</enable><bootproto>0</bootproto><ip>192.168.5.1</ip><netmask>255.255.255.0</netmask>"
    "<gateway>0.0.0.0</gateway></br0>"
    "<dhcpd><enable>1</enable><start>192.168.5.100</start><end>192.168.5.200</end><netmask>255.255.255.0</netmask>"
    "<gateway>192.168.5.1</gateway><dns1>8.8.8.8</dns1><dns2>8.8.4.4</dns2></dhcpd>"
    "<dns><enable>0</enable></dns></root>";

constexpr const char* kOlderBad = "an older refused file";

struct RunTimeLine {
    const char* file;  // below /run/network/
    const char* line;
};

// One hand-edited network.xml, the commands sent after start-up, and what the run-time files, the
// log, network.xml and network.xml.bad hold then. In log lines "{conf}" stands for the folder of
// network.xml.
struct HandEditRow {
    const char* name;
    std::string file;
    bool unreadable;                      // there, but the service may not read it
    Bytes commands;                       // NETWORKING_COMMAND codes, in order, each answered 0
    std::vector<RunTimeLine> runTime;
    int channel;                          // as WIFI_GET answers it
    std::vector<std::string> log;
    std::vector<std::string> notLogged;
    std::vector<std::string> saved;       // texts network.xml holds; empty: the file as it was edited
    std::string bad;                      // network.xml.bad
};

// Hand edits of network.xml reach the run-time files only through the checks of a SET; no edit
// makes a save lose a setting; a file that is refused whole is kept as network.xml.bad; a file
// that cannot be read is named with the system's error and left alone.
TEST_F(NetworkDbusTest, HandEditedNetworkXmlTable) {
    const std::string cut = kEdited.substr(0, kEdited.find("<ssid>") + 4);
    const std::string refusedAs = "{conf}network.xml.bad";
    const std::vector<RunTimeLine> defaults = {{"ifcfg-wlan0-wireless", "WIFI_SSID=\"ev_charger\"\n"},
                                               {"networks", "charger_work_mode=lte_bridge\n"},
                                               {"ifcfg-br0", "IPADDR=192.168.0.1\n"}};
    const std::vector<std::string> savedDefaults = {"<ssid>ev_charger</ssid>", "<ip>192.168.0.1</ip>"};
    const HandEditRow rows[] = {
        {"numbers out of range",
         Replaced(Replaced(Replaced(kEdited, "<channel>11<", "<channel>300<"), "<lte><enable>1<",
                           "<lte><enable>4294967296<"),
                  "<bootproto>0<", "<bootproto>-7<"),
         false, {3},
         {{"ifcfg-wlan0-wireless", "CHANNEL=6\n"}, {"ifcfg-lte", "ENABLE=true\n"}, {"ifcfg-lte", "APN=cmnet\n"},
          {"ifcfg-br0", "BOOTPROTO=none\n"}, {"ifcfg-br0", "IPADDR=192.168.5.1\n"}},
         6,
         {"/root/wireless/channel: \"300\" is no whole number from 0 to 255; \"6\" stays",
          "/root/lte/enable: \"4294967296\" is no whole number from 0 to 255; \"1\" stays",
          "/root/br0/bootproto: \"-7\" is no whole number from 0 to 255; \"0\" stays"},
         {},
         {"<channel>6</channel>", "<bootproto>0</bootproto>", "<ssid>MySSID</ssid>"},
         kOlderBad},
        {"trailing text",
         Replaced(Replaced(Replaced(kEdited, "<channel>11<", "<channel>1; reboot<"), "<lte><enable>1<",
                           "<lte><enable>0abc<"),
                  "<bootproto>0<", "<bootproto>1abc<"),
         false, {},
         {{"ifcfg-wlan0-wireless", "CHANNEL=6\n"}, {"ifcfg-lte", "ENABLE=true\n"}, {"ifcfg-br0", "BOOTPROTO=none\n"}},
         6,
         {"/root/wireless/channel: \"1; reboot\" is no whole number", "/root/lte/enable: \"0abc\" is no whole number",
          "/root/br0/bootproto: \"1abc\" is no whole number"},
         {},
         {},
         kOlderBad},
        {"Wi-Fi enable 2, saved, reloaded and applied",
         Replaced(kEdited, "<wireless><enable>1<", "<wireless><enable>2<"), false, {3, 1, 2},
         {{"ifcfg-wlan0-wireless", "ENABLE=true\n"}, {"ifcfg-wlan0-wireless", "WIFI_SSID=\"MySSID\"\n"},
          {"ifcfg-wlan0-wireless", "WIFI_PASSWD=wifipass9\n"}, {"ifcfg-wlan0-wireless", "CHANNEL=11\n"}},
         11,
         {},
         {"wifipass9"},
         {"<wireless>\n\t\t<enable>1</enable>", "<ssid>MySSID</ssid>", "<passwd>wifipass9</passwd>",
          "<channel>11</channel>", "<auth>WPA2-PSK</auth>"},
         kOlderBad},
        {"empty", "", false, {}, defaults, 6,
         {"{conf}network.xml refused (No document element found), kept as " + refusedAs, "Default config  is used!"},
         {}, savedDefaults, ""},
        {"cut mid-element", cut, false, {}, defaults, 6,
         {"{conf}network.xml refused (", "), kept as " + refusedAs}, {}, savedDefaults, cut},
        {"no XML", "work_mode=lte_sta_wan\nchannel=11\n", false, {}, defaults, 6,
         {"{conf}network.xml refused (", "), kept as " + refusedAs}, {}, savedDefaults,
         "work_mode=lte_sta_wan\nchannel=11\n"},
        {"another document element", ReplacedAll(kEdited, "root>", "config>"), false, {}, defaults, 6,
         {"{conf}network.xml refused (no element root), kept as " + refusedAs}, {}, savedDefaults,
         ReplacedAll(kEdited, "root>", "config>")},
        {"unreadable", Replaced(kEdited, ">lte_bridge<", ">lte_sta_wan<"), true, {}, defaults, 6,
         {"Load {conf}network.xml: Permission denied", "{conf}network.xml could not be read and is not overwritten"},
         {"File was not found", "refused ("}, {}, kOlderBad},
    };
    ASSERT_EQ(dbs_connect_init("NWTEST", nullptr), kZqOk);
    for (const HandEditRow& row : rows) {
        SCOPED_TRACE(row.name);
        common_test::TempDir root;
        InstallRestartStub(root.Path());
        const std::string conf = root.Path() + "/ubi/conf/network/";
        common_test::WriteFile(conf + "network.xml", row.file);
        common_test::WriteFile(conf + "network.xml.bad", kOlderBad);
        // Unreadable for the service: mode 0, and the service runs without the capabilities that
        // let root read any file.
        std::vector<std::string> argv;
        if (row.unreadable) {
            ASSERT_EQ(chmod((conf + "network.xml").c_str(), 0), 0);
            argv = {"setpriv", "--bounding-set=-dac_override,-dac_read_search"};
        }
        argv.push_back(Program());
        setenv("STATION_ROOT", root.Path().c_str(), 1);
        zq_test::Process network;
        ASSERT_TRUE(network.Start(argv));
        unsetenv("STATION_ROOT");
        Bytes data;
        ASSERT_TRUE(zq_test::WaitFor([&] { return Call(0x060D, {}, &data) == kZqOk; })) << network.Output();
        for (uint8_t command : row.commands) {
            ASSERT_EQ(Call(0x0609, {command}, &data), kZqOk) << int(command);
            EXPECT_EQ(data, Bytes{0}) << "command " << int(command) << "\n" << network.Output();
        }
        ASSERT_EQ(Call(0x0604, {}, &data), kZqOk);
        ASSERT_EQ(data.size(), 68u);
        EXPECT_EQ(data[34], row.channel);

        for (const RunTimeLine& l : row.runTime) {
            const std::string text = Lines(root.Path() + "/run/network/" + l.file);
            EXPECT_NE(text.find(l.line), std::string::npos) << l.file << " lacks " << l.line << text;
        }
        for (const std::string& line : row.log) {
            const std::string want = ReplacedAll(line, "{conf}", conf);
            EXPECT_TRUE(network.WaitOutput(want)) << want << " not logged:\n" << network.Output();
        }
        network.Pump(20);
        for (const std::string& text : row.notLogged) {
            EXPECT_EQ(network.Output().find(text), std::string::npos) << text << " logged:\n" << network.Output();
        }
        const std::string xml = Lines(conf + "network.xml");
        if (row.saved.empty()) {
            EXPECT_EQ(xml, row.file);
            if (row.unreadable) { EXPECT_EQ(FileMode(conf + "network.xml"), 0); }
        }
        for (const std::string& text : row.saved) {
            EXPECT_NE(xml.find(text), std::string::npos) << text << " not saved:\n" << xml;
        }
        EXPECT_EQ(Lines(conf + "network.xml.bad"), row.bad);
        if (row.bad != kOlderBad) { EXPECT_EQ(FileMode(conf + "network.xml.bad"), 0600); }
        if (!row.saved.empty()) { EXPECT_EQ(FileMode(conf + "network.xml"), 0600); }

        network.Kill(SIGTERM);
        // The next row's service starts once the bus has let go of this one's name.
        ASSERT_TRUE(zq_test::WaitFor([] { return !BusNameOwned("NETWORKING"); }));
    }
}

}  // namespace

namespace {

// A restart script that never ends (it and its child, as a DHCP client left in the foreground).
class NetworkHangingRestartTest : public NetworkDbusTest {
protected:
    std::string Pids() const { return Root() + "/pids"; }
    std::string Script() const { return Root() + "/ubi/local/apps/network/S40network"; }
    void InstallHangingRestart() {
        common_test::WriteFile(Pids(), "");
        common_test::WriteFile(Script(), common_test::HangingStub(Pids()));
        chmod(Script().c_str(), 0755);
    }
    // Started as a supervisor would, with the restart's deadline shortened to deadlineMs (0: the
    // service's own).
    void Launch(int deadlineMs) {
        setenv("STATION_ROOT", Root().c_str(), 1);
        if (deadlineMs > 0) setenv(kRestartDeadlineVariable, std::to_string(deadlineMs).c_str(), 1);
        ASSERT_TRUE(m_network.Start({Program()}));
        unsetenv(kRestartDeadlineVariable);
        unsetenv("STATION_ROOT");
    }
    bool StubStarted() const { return common_test::PidsIn(Pids()).size() == 2; }
    bool StubGone() const {
        for (const pid_t pid : common_test::PidsIn(Pids())) {
            if (!common_test::ProcessGone(pid)) return false;
        }
        return true;
    }
    std::string DeadlineLine(int deadlineMs) const {
        return Script() + " restart ran past its deadline of " + std::to_string(deadlineMs) + " ms: its process group is ended";
    }
};

// A script that never ends holds up neither the start nor the service for longer than the
// deadline: the start registers after it, command 2 is answered as a failed restart after it, and
// the service then answers at once; the script is gone with all it started each time.
TEST_F(NetworkHangingRestartTest, TheRestartEndsAtItsDeadline) {
    constexpr int kDeadlineMs = 3000;
    InstallHangingRestart();
    const int64_t start = station::MonoClock::MonoNowMs();
    ASSERT_NO_FATAL_FAILURE(Launch(kDeadlineMs));
    ASSERT_TRUE(zq_test::WaitFor([] { return BusNameOwned("NETWORKING"); }, 60000)) << m_network.Output();
    EXPECT_GE(station::MonoClock::MonoNowMs() - start, kDeadlineMs);
    // The files, the restart, then the bus: the deadline's line came before the name.
    EXPECT_TRUE(m_network.WaitOutput(DeadlineLine(kDeadlineMs), 5000)) << m_network.Output();
    EXPECT_TRUE(zq_test::WaitFor([&] { return StubGone(); })) << common_test::ReadFile(Pids());
    EXPECT_EQ(Lines(Root() + "/run/network/networks").find("charger_work_mode=lte_bridge\n"), 0u);

    ASSERT_EQ(dbs_connect_init("NWTEST", nullptr), kZqOk);
    InstallHangingRestart();
    Bytes data;
    const int64_t sent = station::MonoClock::MonoNowMs();
    ASSERT_EQ(Call(0x0609, {2}, &data, 60000), kZqOk) << m_network.Output();
    EXPECT_EQ(data, Bytes{1}) << "a restart past its deadline failed";
    EXPECT_GE(station::MonoClock::MonoNowMs() - sent, kDeadlineMs);
    EXPECT_TRUE(StubStarted()) << common_test::ReadFile(Pids());
    EXPECT_TRUE(zq_test::WaitFor([&] { return StubGone(); })) << common_test::ReadFile(Pids());
    ASSERT_EQ(Call(0x060D, {}, &data), kZqOk);
    EXPECT_EQ(data, (Bytes{0, 2, 0, 1}));
    m_network.Pump(0);
    size_t lines = 0;
    for (size_t at = m_network.Output().find(DeadlineLine(kDeadlineMs)); at != std::string::npos;
         at = m_network.Output().find(DeadlineLine(kDeadlineMs), at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << m_network.Output();
}

// SIGTERM while the restart runs, at start-up or for command 2: the restart ends with the service,
// so that a service started again never runs its restart beside an old one.
TEST_F(NetworkHangingRestartTest, TheRestartEndsWithTheService) {
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "at start-up" : "command 2");
        std::thread call;
        if (atStart) {
            InstallHangingRestart();
            ASSERT_NO_FATAL_FAILURE(Launch(0));
        } else {
            ASSERT_NO_FATAL_FAILURE(StartNetwork());
            InstallHangingRestart();
            call = std::thread([this] {
                Bytes data;
                Call(0x0609, {2}, &data, 60000);
            });
        }
        ASSERT_TRUE(zq_test::WaitFor([&] { return StubStarted(); })) << m_network.Output();
        m_network.Kill(SIGTERM);
        if (call.joinable()) call.join();
        EXPECT_TRUE(zq_test::WaitFor([&] { return StubGone(); })) << common_test::ReadFile(Pids());
        dbs_connect_uninit();
        ASSERT_TRUE(zq_test::WaitFor([] { return !BusNameOwned("NETWORKING"); }));
        InstallRestartStub(Root());
    }
}

bool IsTemporary(const std::string& name) { return name.find(".tmp") != std::string::npos; }

std::vector<std::string> Temporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : common_test::ListDir(dir)) {
        if (IsTemporary(name)) found.push_back(name);
    }
    return found;
}

// At start the service clears what its own interrupted saves left: the temporaries of its
// run-time files, one line each; every other name stays (the dialer's status file and its
// temporaries among them).
TEST_F(NetworkDbusTest, StartClearsOnlyItsOwnTemporaryFiles) {
    const std::string run = Root() + "/run/network/";
    ASSERT_EQ(system(("mkdir -p '" + run + "'").c_str()), 0);
    const char* stale[] = {"ifcfg-lte.tmpAb12Cd", "networks.tmpZZZZZZ", "ifcfg-eth0:2.tmpQ1w2E3",
                           "ifcfg-wlan0-wireless.tmp4HKtKH", "ifcfg-dhcpd-eth0.tmpx0x0x0"};
    const char* kept[] = {"ndis_status.tmpAb12Cd", "ifcfg-lte.tmp", "ifcfg-lte.tmpToLong1", "status.tmpAb12Cd",
                          "ifcfg-ppp0.tmpAb12Cd", "status", "ndis_status"};
    for (const char* name : stale) common_test::WriteFile(run + name, "TYPE=Lte\nDEV");
    for (const char* name : kept) common_test::WriteFile(run + name, "x");
    StartNetwork();
    const std::vector<std::string> left = common_test::ListDir(run);
    for (const char* name : stale) {
        EXPECT_EQ(std::count(left.begin(), left.end(), name), 0) << name << " left";
        EXPECT_TRUE(m_network.WaitOutput("removed " + run + name + ", left by an interrupted save")) << m_network.Output();
    }
    for (const char* name : kept) EXPECT_EQ(std::count(left.begin(), left.end(), name), 1) << name << " removed";
}

// Killed at random moments of a command 2, by SIGTERM or SIGKILL: a SIGTERM leaves no temporary
// file, no kill leaves a run-time file cut short, and after the next start no temporary is left.
TEST_F(NetworkDbusTest, KilledDuringCommand2LeavesNoTemporaryFile) {
    const std::string run = Root() + "/run/network";
    const std::string conf = Root() + "/ubi/conf/network";
    StartNetwork();
    std::map<std::string, std::string> whole;
    for (const std::string& name : common_test::ListDir(run)) whole[name] = Lines(run + "/" + name);
    ASSERT_EQ(whole.size(), 5u);
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 40000);  // microseconds after the call leaves
    const Bytes command = Frame(0x0609, {2});
    int leftByKill = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int sig = round % 2 == 0 ? SIGTERM : SIGKILL;
        METHOD_DATA d{static_cast<int>(command.size()), const_cast<uint8_t*>(command.data()), "NETWORKING.Message", 15000};
        ASSERT_EQ(dbs_send_method_async(&d, nullptr), kZqOk);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        m_network.Kill(sig);
        const std::vector<std::string> left = Temporaries(run), leftConf = Temporaries(conf);
        if (sig == SIGTERM) {
            EXPECT_TRUE(left.empty()) << "after SIGTERM: " << left.front();
            EXPECT_TRUE(leftConf.empty()) << "after SIGTERM: " << leftConf.front();
        }
        leftByKill += static_cast<int>(left.size());
        for (const std::string& name : common_test::ListDir(run)) {
            if (!IsTemporary(name)) { EXPECT_EQ(Lines(run + "/" + name), whole[name]) << name << " is not whole"; }
        }
        dbs_connect_uninit();
        ASSERT_TRUE(zq_test::WaitFor([] { return !BusNameOwned("NETWORKING"); }));
        ASSERT_NO_FATAL_FAILURE(StartNetwork());
        EXPECT_TRUE(Temporaries(run).empty()) << Temporaries(run).front();
        EXPECT_TRUE(Temporaries(conf).empty()) << Temporaries(conf).front();
        for (const auto& file : whole) EXPECT_EQ(Lines(run + "/" + file.first), file.second) << file.first;
    }
    std::printf("temporary files left by SIGKILL and cleared at the next start: %d\n", leftByKill);
}

}  // namespace
