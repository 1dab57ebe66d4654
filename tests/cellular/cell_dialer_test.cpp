// Whole runs of the dialer against the simulated modem, with stub programs that log their
// arguments and shortened waits: a Quectel modem brought online, a modem that falls silent walking
// the reset ladder, the start-up exits, -h, and the stop signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../common/lock_plants.h"
#include "cell_test_util.h"
#include "rostell_main.h"

namespace {

using cell_test::SimModem;
using Lines = std::vector<std::string>;

std::string StatusPath() { return cell_test::Root() + "/run/network/ndis_status"; }
std::string ConfigPath() { return cell_test::Root() + "/run/network/ifcfg-lte"; }
std::string DialerLog() { return cell_test::Root() + "/rostell.log"; }
std::string ResetStub() { return cell_test::Root() + "/etc/init.d/S84Reset4G.sh"; }
std::string LockPath() { return cell_test::Root() + "/run/Rostell-lock/Rostell.lock"; }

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
    void Run(const Lines& extra, const cellular::CellTimes& times = cell_test::FastTimes()) {
        Lines words = {"-DL", DialerLog(), "-Dl", "7"};
        words.insert(words.end(), extra.begin(), extra.end());
        std::fflush(nullptr);
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            common_test::Args args(words);
            _exit(cellular::RostellMain(args.argc(), args.argv(), times) & 0xFF);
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
    // Runs the program in a second child, its log in `log`, to its end: the exit status, or -1000
    // when it was still running after timeoutMs (it is then killed).
    static int RunToEnd(const Lines& extra, const std::string& log, int timeoutMs) {
        Lines words = {"-DL", log, "-Dl", "7"};
        words.insert(words.end(), extra.begin(), extra.end());
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) return -1002;
        if (pid == 0) {
            common_test::Args args(words);
            _exit(cellular::RostellMain(args.argc(), args.argv(), cell_test::FastTimes()) & 0xFF);
        }
        int status = 0;
        if (!cell_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1000;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1001;
    }
    // Writes one line to the modem's port, as a second user of the port would.
    static void SayToModem(const std::string& line) {
        const int fd = cell_test::OpenPort();
        ASSERT_GE(fd, 0);
        const std::string text = line + "\r\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    static bool StatusHas(const std::string& text) {
        return common_test::ReadFile(StatusPath()).find(text) != std::string::npos;
    }
    // Ends the dialer with SIGTERM.
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        EXPECT_EQ(WaitExit(30000), 0);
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
    ASSERT_TRUE(cell_test::WaitUntil([&] { return StatusHas("Online=TRUE\n") || !Alive(); }, 120000)) << Log();
    ASSERT_TRUE(StatusHas("Online=TRUE\n")) << Log();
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

// A reset script that never ends holds up the reset ladder only until the deadline: it is ended
// with all it started, named in one line, and the ladder goes on with its next step; the status
// says offline all the while, and once the modem answers again the dialer comes back online.
TEST_F(CellDialerTest, ResetScriptThatNeverEndsIsEndedAtTheDeadline) {
    const std::string pids = cell_test::Root() + "/reset.pids";
    common_test::WriteFile(pids, "");
    const std::string hang = common_test::HangingStub(pids);
    common_test::WriteFile(ResetStub(), "#!/bin/sh\necho \"S84Reset4G.sh $*\" >> " + cell_test::CallsLog() + "\n" +
                                            hang.substr(hang.find('\n') + 1));
    common_test::WriteFile(ConfigPath(), "APN=internet\nAUTOCONNECT=1\n");
    cellular::CellTimes times = cell_test::FastTimes();
    times.commandLimitMs = 4000;
    ASSERT_TRUE(m_modem.Start("quectel", {"silent"}));
    ASSERT_NO_FATAL_FAILURE(Run({}, times));
    const std::string line = ResetStub() + " start pin_rst ran past its deadline of 4000 ms: its process group is ended";
    // The first pin reset: the script hangs, the status says offline meanwhile.
    ASSERT_TRUE(cell_test::WaitUntil([&] { return common_test::PidsIn(pids).size() >= 2 || !Alive(); }, 240000)) << Log();
    EXPECT_TRUE(StatusHas("Online=FALSE\n")) << common_test::ReadFile(StatusPath());
    // Ended at the deadline, then the soft reset and the next step, whose pin reset hangs as well.
    ASSERT_TRUE(WaitLog(line, 2, 240000)) << Log();
    const std::string log = Log();
    const size_t first = log.find(line);
    EXPECT_NE(log.find("soft reset.", first), std::string::npos) << log;
    EXPECT_NE(log.find("network_check_s_r_p_times = 4", first), std::string::npos) << log;
    EXPECT_TRUE(StatusHas("Online=FALSE\n")) << common_test::ReadFile(StatusPath());
    ASSERT_GE(common_test::PidsIn(pids).size(), 4u);
    EXPECT_TRUE(cell_test::WaitUntil(
        [&] {
            const std::vector<pid_t> started = common_test::PidsIn(pids);
            return std::all_of(started.begin(), started.begin() + 4, [](pid_t pid) { return common_test::ProcessGone(pid); });
        },
        30000))
        << common_test::ReadFile(pids);
    // The modem answers again: back online by itself. (Said again now and then: a reopening of
    // the port may drop what the simulator has not read yet.)
    int64_t said = 0;
    EXPECT_TRUE(cell_test::WaitUntil(
        [&] {
            if (station::MonoClock::MonoNowMs() - said > 5000) {
                SayToModem("AT+SIMWAKE");
                said = station::MonoClock::MonoNowMs();
            }
            return StatusHas("Online=TRUE\n");
        },
        180000))
        << Log();
    EXPECT_TRUE(Alive());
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
        // Each option with its default, and the logging options that the simulation uses.
        for (const char* line : {"\t-d device (default /dev/ttyUSB2)\n", "\t-c config (default /run/network/ifcfg-lte)\n",
                                 "\t-s script (default none)\n", "\t-t debug terminal\n", "\t-h help\n",
                                 "\t-Dl level (default 6, 0..7)\n", "\t-DL log file (default standard output)\n",
                                 "\t-DF source file to trace\n", "\t-Df function to trace\n"}) {
            EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
        }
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
    const StopCase cases[] = {
        {"SIGTERM online", SIGTERM, true}, {"SIGINT starting", SIGINT, false}, {"SIGHUP online", SIGHUP, true}};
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

// The programs the dialer started end with it: a DHCP client that never ends is gone after the
// dialer's SIGTERM (it runs in a process group of its own, which no signal to the dialer reaches).
TEST_F(CellDialerTest, StopSignalEndsTheProgramsItStarted) {
    const std::string udhcpc = cell_test::Root() + "/sbin/udhcpc";
    const std::string stub = common_test::ReadFile(udhcpc);
    const std::string pids = cell_test::Root() + "/udhcpc.pids";
    common_test::WriteFile(pids, "");
    common_test::WriteFile(udhcpc, common_test::HangingStub(pids));
    common_test::WriteFile(ConfigPath(), "APN=internet\nAUTOCONNECT=1\n");
    ASSERT_TRUE(m_modem.Start("quectel"));
    ASSERT_NO_FATAL_FAILURE(Run({}));
    EXPECT_TRUE(cell_test::WaitUntil([&] { return common_test::PidsIn(pids).size() >= 2 || !Alive(); }, 120000)) << Log();
    kill(m_pid, SIGTERM);
    EXPECT_EQ(WaitExit(30000), 0);
    common_test::WriteFile(udhcpc, stub);
    const std::vector<pid_t> started = common_test::PidsIn(pids);
    ASSERT_GE(started.size(), 2u);
    EXPECT_TRUE(cell_test::WaitUntil(
        [&] { return std::all_of(started.begin(), started.end(), [](pid_t pid) { return common_test::ProcessGone(pid); }); },
        30000))
        << common_test::ReadFile(pids);
}

// A modem that falls silent while online: the reset that follows takes the connection down, and
// the status says so from the reset's start, also once the soft reset has switched the radio off.
TEST_F(CellDialerTest, SilentModemIsOfflineThroughTheSoftReset) {
    common_test::WriteFile(ConfigPath(), "APN=internet\nAUTOCONNECT=1\n");
    ASSERT_TRUE(m_modem.Start("quectel"));
    ASSERT_NO_FATAL_FAILURE(Run({}));
    ASSERT_TRUE(cell_test::WaitUntil([] { return StatusHas("Online=TRUE\n"); }, 120000)) << Log();
    ASSERT_EQ(Count(Log(), "soft reset."), 0u) << Log();
    ASSERT_NO_FATAL_FAILURE(SayToModem("AT+SIMHUSH"));
    ASSERT_TRUE(WaitLog("No response! Reset device...", 1, 60000)) << Log();
    ASSERT_TRUE(WaitLog("soft reset.", 1, 60000)) << Log();
    // The soft reset's set-up is done (the SIM check follows it): it has switched the radio off and
    // written the status again.
    ASSERT_TRUE(cell_test::WaitUntil(
        [&] {
            const std::string log = Log();
            return log.find("AT+CIMI", log.find("soft reset.")) != std::string::npos || !Alive();
        },
        60000))
        << Log();
    const std::string status = common_test::ReadFile(StatusPath());
    EXPECT_NE(status.find("Online=FALSE\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Uptime=00:00:00\n"), std::string::npos) << status;
    EXPECT_TRUE(Alive());
    const std::string log = Log();
    const std::string untilReset = log.substr(0, log.find("soft reset."));
    EXPECT_NE(untilReset.find("network_check_s_r_p_times = 1"), std::string::npos) << log;
    EXPECT_EQ(untilReset.find("reset!!!"), std::string::npos) << "the first step runs no reset script\n" << log;
    const Lines commands = m_modem.Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CFUN=0"), commands.end());
}

// Replies with more than the IMSI in them: line noise and a RING before it in the reply to AT+CIMI,
// noise in the operator's name. The IMSI line is found, and the status file holds printable text
// only, whatever the modem sent.
TEST_F(CellDialerTest, ImsiPastUnsolicitedCodesAndNoise) {
    common_test::WriteFile(ConfigPath(), "APN=internet\n");
    ASSERT_TRUE(m_modem.Start("quectel", {"urcimsi", "noise"}));
    ASSERT_NO_FATAL_FAILURE(Run({}));
    ASSERT_TRUE(cell_test::WaitUntil([] { return StatusHas("Carrier=\""); }, 60000)) << Log();
    ASSERT_NO_FATAL_FAILURE(Stop());
    const std::string status = common_test::ReadFile(StatusPath());
    EXPECT_EQ(status.rfind("IMSI=460011234567890\n", 0), 0u) << status;
    EXPECT_NE(status.find("\nCarrier=\"CHN-UNICOM??[2J????\"\n"), std::string::npos) << status;
    for (const char ch : status) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch <= 0x7E)) << "byte " << static_cast<int>(ch);
}

// A second dialer beside an online one, with the first one stopped meanwhile so that all that
// happens is the second one's: it ends at once with its line and exit status, sends nothing to the
// modem and leaves the status file as it was; the first one then goes on online. So it does also
// when the first one's lock folder has been moved away and something else planted in its place
// that another user could hold or take away (a link, a folder or file of another user, one
// writable by others).
TEST_F(CellDialerTest, SecondDialerBesideAnOnlineOneChangesNothing) {
    common_test::WriteFile(ConfigPath(), "APN=internet\nAUTOCONNECT=1\n");
    ASSERT_TRUE(m_modem.Start("quectel"));
    ASSERT_NO_FATAL_FAILURE(Run({}));
    ASSERT_TRUE(cell_test::WaitUntil([] { return StatusHas("Online=TRUE\n"); }, 120000)) << Log();
    ASSERT_EQ(kill(m_pid, SIGSTOP), 0);
    int stopped = 0;
    ASSERT_EQ(waitpid(m_pid, &stopped, WUNTRACED), m_pid);
    ASSERT_TRUE(WIFSTOPPED(stopped));
    // Once the mark is logged, so is all that the first dialer sent before it stopped.
    ASSERT_NO_FATAL_FAILURE(SayToModem("AT+SIMMARK"));
    ASSERT_TRUE(cell_test::WaitUntil([&] { return !m_modem.Commands().empty() && m_modem.Commands().back() == "AT+SIMMARK"; }, 30000));
    const size_t sent = m_modem.Commands().size();
    const std::string status = common_test::ReadFile(StatusPath());
    struct stat before {};
    ASSERT_EQ(stat(StatusPath().c_str(), &before), 0);

    const std::string log = cell_test::Root() + "/second.log";
    const struct {
        Lines args;
        const char* warning;  // "" none
    } cases[] = {
        {{"-Z", "-c", ConfigPath()}, "Option -Z is unknown, passed over\n"},
        {{"--bogus"}, "Option --bogus is unknown, passed over\n"},
        // A logging option in last place has no value; -DC is none of this logging form's.
        {{"-c", ConfigPath(), "-Df"}, "Option -Df without its value, passed over\n"},
        {{"-c", ConfigPath(), "-DC"}, "Option -DC is unknown, passed over\n"},
        {{"-d", "/" + std::string(4099, 'x')}, ""},
        {{"-t"}, ""},
    };
    for (const auto& c : cases) {
        const std::string& name = c.args[0];
        common_test::WriteFile(log, "");
        EXPECT_EQ(RunToEnd(c.args, log, 30000), 255) << name;
        const std::string text = common_test::ReadFile(log);
        EXPECT_NE(text.find("another Rostell runs (" + LockPath() + " is locked), exit\n"),
                  std::string::npos)
            << name << "\n" << text;
        if (*c.warning != '\0') {
            EXPECT_NE(text.find(c.warning), std::string::npos) << name << "\n" << text;
        } else {
            EXPECT_EQ(text.find("unknown"), std::string::npos) << name << "\n" << text;
        }
        EXPECT_EQ(m_modem.Commands().size(), sent) << name;
        struct stat after {};
        ASSERT_EQ(stat(StatusPath().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << name;
        EXPECT_EQ(common_test::ReadFile(StatusPath()), status) << name;
    }

    const std::string folder = LockPath().substr(0, LockPath().rfind('/'));
    ASSERT_EQ(rename(folder.c_str(), (folder + ".first").c_str()), 0);
    for (const common_test::LockCase& c : common_test::LockCases()) {
        const int held = common_test::PlantLock(c, LockPath(), cell_test::Root() + "/elsewhere");
        common_test::WriteFile(log, "");
        EXPECT_EQ(RunToEnd({}, log, 30000), 255) << c.name;
        const std::string text = common_test::ReadFile(log);
        const std::string line = c.plant == common_test::LockPlant::kHeld
                                     ? "another Rostell runs (" + LockPath() + " is locked), exit\n"
                                     : "the lock cannot be taken safely (" + common_test::LockProblem(c, LockPath()) +
                                           "), exit\n";
        EXPECT_NE(text.find(line), std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(m_modem.Commands().size(), sent) << c.name;
        struct stat after {};
        ASSERT_EQ(stat(StatusPath().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(common_test::ReadFile(StatusPath()), status) << c.name;
        EXPECT_TRUE(common_test::ElsewhereUntouched(cell_test::Root() + "/elsewhere")) << c.name;
        if (held >= 0) close(held);
    }
    ASSERT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
    ASSERT_EQ(rename((folder + ".first").c_str(), folder.c_str()), 0);

    ASSERT_EQ(kill(m_pid, SIGCONT), 0);
    // The first dialer writes its status again and is still online.
    ASSERT_TRUE(cell_test::WaitUntil(
        [&] {
            struct stat now {};
            return (stat(StatusPath().c_str(), &now) == 0 && now.st_ino != before.st_ino) || !Alive();
        },
        30000));
    EXPECT_TRUE(Alive());
    EXPECT_TRUE(cell_test::WaitUntil([] { return StatusHas("Online=TRUE\n"); }, 30000))
        << common_test::ReadFile(StatusPath());
}

struct ExitCase {
    const char* name;
    const char* profile;  // "" no modem
    bool config;
    int status;
    const char* log;
    const char* option = nullptr;  // given with a value of `length` characters
    size_t length = 0;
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
    Lines extra;
    if (c.option != nullptr) extra = {c.option, "/" + std::string(c.length - 1, 'x')};
    ASSERT_NO_FATAL_FAILURE(Run(extra));
    EXPECT_EQ(WaitExit(60000), c.status);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    // A refused command line never reaches the port.
    if (c.option != nullptr) {
        EXPECT_EQ(m_modem.Commands(), Lines{});
    }
    // From its start the dialer's status says offline, and so it stays after it ended.
    const std::string status = common_test::ReadFile(StatusPath());
    EXPECT_NE(status.find("Online=FALSE\n"), std::string::npos) << status;
    EXPECT_EQ(status.find("Online=TRUE"), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, CellExitTest,
    ::testing::Values(ExitCase{"unknown_modem", "unknown", true, 0, "Unknow Cell Device!"},
                      ExitCase{"no_config", "quectel", false, 255, "don't exist"},
                      ExitCase{"no_device", "", true, 255, "open device error."},
                      ExitCase{"device_too_long", "quectel", true, 255, "an option value is too long", "-d", 4100},
                      ExitCase{"config_too_long", "quectel", true, 255, "an option value is too long", "-c", 305}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
