// Whole runs of the dialer against the simulated modem, with stub programs that log their
// arguments and shortened waits: a Quectel modem brought online, a modem that falls silent walking
// the reset ladder, the start-up exits, -h, and the stop signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cell_test_util.h"
#include "rostell_main.h"

namespace {

using cell_test::SimModem;
using Lines = std::vector<std::string>;

std::string StatusPath() { return cell_test::Root() + "/run/network/ndis_status"; }
std::string ConfigPath() { return cell_test::Root() + "/run/network/ifcfg-lte"; }
std::string DialerLog() { return cell_test::Root() + "/rostell.log"; }
std::string ResetStub() { return cell_test::Root() + "/etc/init.d/S84Reset4G.sh"; }

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class CellDialerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cell_test::ClearCalls();
        unlink(StatusPath().c_str());
        common_test::WriteFile(DialerLog(), "");
        m_resetStub = common_test::ReadFile(ResetStub());
    }
    void TearDown() override {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_modem.Stop();
        common_test::WriteFile(ResetStub(), m_resetStub);
    }

    // Runs the program in a child with the given extra arguments.
    void Run(const Lines& extra) {
        Lines words = {"-DL", DialerLog(), "-Dl", "7"};
        words.insert(words.end(), extra.begin(), extra.end());
        std::fflush(nullptr);
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            common_test::Args args(words);
            _exit(cellular::RostellMain(args.argc(), args.argv(), cell_test::FastTimes()) & 0xFF);
        }
    }
    // The child's exit status, or -1000 when it did not end within timeoutMs.
    int WaitExit(int timeoutMs) {
        int status = 0;
        const bool ended = cell_test::WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs);
        if (!ended) return -1000;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1001;
    }
    bool Alive() {
        if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid) m_pid = -1;
        return m_pid > 0;
    }
    static std::string Log() { return common_test::ReadFile(DialerLog()); }
    // Waits for the text; a dialer that has ended fails the wait at once.
    bool WaitLog(const std::string& text, size_t times, int timeoutMs) {
        cell_test::WaitUntil([&] { return Count(Log(), text) >= times || !Alive(); }, timeoutMs);
        return Count(Log(), text) >= times;
    }

    SimModem m_modem;
    pid_t m_pid = -1;
    std::string m_resetStub;
};

TEST_F(CellDialerTest, QuectelComesOnlineAndRunsDhcpOnWwan0) {
    common_test::WriteFile(ConfigPath(), "APN=internet\nAUTOCONNECT=1\n");
    ASSERT_TRUE(m_modem.Start("quectel"));
    ASSERT_NO_FATAL_FAILURE(Run({"-s", "/etc/udhcpc.script"}));
    ASSERT_TRUE(cell_test::WaitUntil(
        [] { return common_test::ReadFile(StatusPath()).find("Online=TRUE\n") != std::string::npos; }, 120000))
        << Log();
    // Two more supervision rounds: the ICCID stays the same, so its line was written once.
    const size_t rounds = Count(Log(), "network_check_s_r_p_times = 0");
    ASSERT_TRUE(WaitLog("network_check_s_r_p_times = 0", rounds + 2, 60000)) << Log();
    EXPECT_EQ(Count(Log(), "Read ICCID=89860112345678901234"), 1u) << Log();

    const std::string status = common_test::ReadFile(StatusPath());
    for (const char* line : {"IMSI=460011234567890\n", "ICCID=89860112345678901234\n", "AutoConnect=TRUE\n",
                             "Online=TRUE\n", "Carrier=\"CHN-UNICOM\"\n", "APN=internet\n", "CSQ=23\n",
                             "CEREG=1\n", "RetryTimes=1\n", "Network=\"FDD LTE\"\n", "GIT_VERSION=\n"}) {
        EXPECT_NE(status.find(line), std::string::npos) << line << " in\n" << status;
    }
    const Lines calls = cell_test::Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "udhcpc -i wwan0 -s /etc/udhcpc.script -q -n -t 10"), calls.end());
    EXPECT_EQ(calls.front(), "rmmod qmi_wwan_q.ko");
    EXPECT_TRUE(Alive());
}

TEST_F(CellDialerTest, SilentModemWalksTheResetLadder) {
    // After a power reset the modem's port is gone for a second, as when its USB device re-enumerates.
    const std::string device = SimModem::Device();
    common_test::WriteFile(ResetStub(), "#!/bin/sh\necho \"S84Reset4G.sh $*\" >> " + cell_test::CallsLog() +
                                            "\nif [ \"$2\" = pin_power ]; then t=$(readlink " + device +
                                            "); rm -f " + device + "; (sleep 1; ln -s \"$t\" " + device +
                                            ") & fi\n");
    common_test::WriteFile(ConfigPath(), "APN=internet\n");
    ASSERT_TRUE(m_modem.Start("quectel", {"silent"}));
    ASSERT_NO_FATAL_FAILURE(Run({}));
    // Steps 1 to 9, and one more soft reset at the top step.
    ASSERT_TRUE(WaitLog("network_check_s_r_p_times = 9", 1, 240000)) << Log();
    ASSERT_TRUE(cell_test::WaitUntil(
        [&] {
            const std::string log = Log();
            return Count(log.substr(log.find("network_check_s_r_p_times = 9")), "soft reset.") >= 2 || !Alive();
        },
        120000))
        << Log();
    EXPECT_TRUE(Alive());
    EXPECT_EQ(Log().find("open device error"), std::string::npos);
    Lines resets;
    for (const std::string& call : cell_test::Calls()) {
        if (call.rfind("S84Reset4G.sh", 0) == 0) resets.push_back(call);
    }
    const std::string pin = "S84Reset4G.sh start pin_rst";
    const std::string power = "S84Reset4G.sh start pin_power";
    EXPECT_EQ(resets, (Lines{pin, pin, pin, power, power, power}));
    EXPECT_EQ(Count(Log(), "pin reset!!!"), 3u);
    EXPECT_EQ(Count(Log(), "power reset!!!"), 3u);
}

TEST_F(CellDialerTest, DebugTerminalPassesLinesToTheModemUntilItsInputEnds) {
    common_test::WriteFile(ConfigPath(), "APN=internet\n");
    ASSERT_TRUE(m_modem.Start("quectel"));
    const common_test::ChildResult result = common_test::RunInChild([] {
        int fds[2];
        if (pipe(fds) != 0) return 99;
        const char input[] = "AT+CSQ\r\nAT+QCCID\n";
        if (write(fds[1], input, sizeof(input) - 1) != static_cast<ssize_t>(sizeof(input) - 1)) return 98;
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        common_test::Args args({"-DL", DialerLog(), "-t"});
        return cellular::RostellMain(args.argc(), args.argv(), cell_test::FastTimes()) & 0xFF;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("DBG MODE"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("+CSQ: 23,99"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("+QCCID: 89860112345678901234"), std::string::npos) << result.out;
    const Lines commands = m_modem.Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(Lines(commands.end() - 2, commands.end()), (Lines{"AT+CSQ", "AT+QCCID"}));
}

// -h and --help, anywhere on the line: the usage, exit 0, and nothing else (no log file, no
// status file, no run folder).
TEST_F(CellDialerTest, HelpPrintsTheUsageAndDoesNothingElse) {
    const std::string log = cell_test::Root() + "/help.log";
    const Lines cases[] = {{"-h"}, {"--help"}, {"-DL", log, "-h"}, {"-c", "/none", "-d", "/none", "--help"}};
    common_test::WriteFile(StatusPath(), "Online=TRUE\n");
    for (const Lines& words : cases) {
        const common_test::ChildResult result = common_test::RunInChild([&] {
            common_test::Args args(words);
            return cellular::RostellMain(args.argc(), args.argv(), cell_test::FastTimes()) & 0xFF;
        });
        EXPECT_EQ(result.exitCode, 0) << words[0];
        EXPECT_EQ(result.out.rfind("usage: Rostell [option]\n", 0), 0u) << result.out;
        EXPECT_EQ(access(log.c_str(), F_OK), -1) << words[0] << ": log file made";
        EXPECT_EQ(common_test::ReadFile(StatusPath()), "Online=TRUE\n") << words[0];
    }
}

// SIGTERM and SIGINT end the dialer in order, online or still starting: exit 0, and the status
// file says offline with the last known values.
struct StopCase {
    const char* name;
    int signal;
    bool online;  // signalled once online; else while it still sets the modem up
};

TEST_F(CellDialerTest, StopSignalLeavesTheStatusOffline) {
    // The DHCP client also notes which signals it has blocked: the dialer keeps its stop signals
    // for its own thread, the programs it starts must get them.
    const std::string udhcpc = cell_test::Root() + "/sbin/udhcpc";
    const std::string stub = common_test::ReadFile(udhcpc);
    common_test::WriteFile(udhcpc, stub + "echo \"udhcpc blocked $(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)\" >> " +
                                       cell_test::CallsLog() + "\n");
    common_test::WriteFile(ConfigPath(), "APN=internet\nAUTOCONNECT=1\n");
    ASSERT_TRUE(m_modem.Start("quectel"));
    const StopCase cases[] = {{"SIGTERM online", SIGTERM, true}, {"SIGINT starting", SIGINT, false}};
    for (const StopCase& c : cases) {
        common_test::WriteFile(DialerLog(), "");
        unlink(StatusPath().c_str());
        ASSERT_NO_FATAL_FAILURE(Run({}));
        const std::string until = c.online ? "Online=TRUE\n" : "Online=FALSE\n";
        ASSERT_TRUE(cell_test::WaitUntil(
            [&] { return common_test::ReadFile(StatusPath()).find(until) != std::string::npos; }, 120000))
            << c.name << "\n" << Log();
        kill(m_pid, c.signal);
        EXPECT_EQ(WaitExit(30000), 0) << c.name;
        const std::string status = common_test::ReadFile(StatusPath());
        EXPECT_NE(status.find("Online=FALSE\n"), std::string::npos) << c.name << "\n" << status;
        EXPECT_NE(status.find("Uptime=00:00:00\n"), std::string::npos) << c.name << "\n" << status;
        if (c.online) {
            EXPECT_NE(status.find("ICCID=89860112345678901234\n"), std::string::npos) << "the last known values stay\n" << status;
        }
        EXPECT_NE(Log().find("the status file says offline"), std::string::npos) << c.name << "\n" << Log();
    }
    common_test::WriteFile(udhcpc, stub);
    const Lines calls = cell_test::Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "udhcpc blocked 0000000000000000"), calls.end())
        << common_test::ReadFile(cell_test::CallsLog());
}

struct ExitCase {
    const char* name;
    const char* profile;  // "" no modem
    bool config;
    int status;
    const char* log;
};
void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class CellExitTest : public CellDialerTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(CellExitTest, EndsWithItsStatus) {
    const ExitCase& c = GetParam();
    unlink(ConfigPath().c_str());
    common_test::WriteFile(StatusPath(), "Online=TRUE\n");  // left by an earlier run
    if (c.config) common_test::WriteFile(ConfigPath(), "APN=internet\n");
    if (*c.profile != '\0') {
        ASSERT_TRUE(m_modem.Start(c.profile));
    } else {
        unlink(SimModem::Device().c_str());
    }
    ASSERT_NO_FATAL_FAILURE(Run({}));
    EXPECT_EQ(WaitExit(60000), c.status);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    // From its start the dialer's status says offline, and so it stays after it ended.
    const std::string status = common_test::ReadFile(StatusPath());
    EXPECT_NE(status.find("Online=FALSE\n"), std::string::npos) << status;
    EXPECT_EQ(status.find("Online=TRUE"), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, CellExitTest,
    ::testing::Values(ExitCase{"unknown_modem", "unknown", true, 0, "Unknow Cell Device!"},
                      ExitCase{"no_config", "quectel", false, 255, "don't exist"},
                      ExitCase{"no_device", "", true, 255, "open device error."}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
