// Test helpers of the dialer; see cell_test_util.h.
#include "../common/test_paths.h"
#include "cell_test_util.h"

#include <fcntl.h>
#include <sched.h>

#include <cstdio>
#include <cstring>

#include "debug_log.h"
#include "muart.h"

namespace cell_test {

namespace {

void MakeDirs(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0755);
    }
}

void WriteStub(const std::string& path, const std::string& name) {
    MakeDirs(path.substr(0, path.rfind('/')));
    common_test::WriteFile(path, "#!/bin/sh\necho \"" + name + " $*\" >> " + CallsLog() + "\n");
    chmod(path.c_str(), 0755);
}

struct RootDir {
    common_test::TempDir dir;
    RootDir() {
        setenv("STATION_ROOT", dir.Path().c_str(), 1);
        MakeDirs(dir.Path() + "/dev");
        MakeDirs(dir.Path() + "/run/network");
        MakeDirs(dir.Path() + "/ubi/local/modules");
    }
};

RootDir& TheRoot() {
    static RootDir root;
    return root;
}

// The root and the stubs exist before any test (and before the first StationPath call).
const bool g_ready = [] {
    const std::string& root = Root();
    WriteStub(root + "/sbin/udhcpc", "udhcpc");
    WriteStub(root + "/sbin/rmmod", "rmmod");
    WriteStub(root + "/sbin/insmod", "insmod");
    WriteStub(root + "/sbin/ifconfig", "ifconfig");
    WriteStub(root + "/etc/init.d/S84Reset4G.sh", "S84Reset4G.sh");
    common_test::Args args({"-DL", LogPath(), "-Dl", "7"});
    const int saved = dup(STDOUT_FILENO);  // the option's confirmation line stays out of the output
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    DebugInitFromArgs(args.argc(), args.argv());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    return true;
}();

}  // namespace

const std::string& Root() { return TheRoot().dir.Path(); }
std::string CallsLog() { return Root() + "/calls.log"; }
std::vector<std::string> Calls() { return common_test::SplitLines(common_test::ReadFile(CallsLog())); }
void ClearCalls() { common_test::WriteFile(CallsLog(), ""); }
std::string LogPath() { return Root() + "/test.log"; }
std::string LogText(size_t from) {
    const std::string text = common_test::ReadFile(LogPath());
    return from < text.size() ? text.substr(from) : std::string();
}

cellular::CellTimes FastTimes() {
    cellular::CellTimes t;
    t.replyMs = 300;
    t.drainMs = 1;
    t.detectRetryMs = 50;
    t.detectRestMs = 100;
    t.cfunPauseMs = 0;
    t.simRetryMs = 10;
    t.dialPauseMs = 0;
    t.ecmPauseMs = 0;
    t.driverReloadMs = 0;
    t.taskReadMs = 50;
    t.checkPeriodMs = 500;
    t.dhcpPeriodMs = 3000;
    t.resetPauseMs = 10;
    t.reopenPauseMs = 10;
    t.reopenLimitMs = 5000;
    t.reopenRetryMs = 50;
    return t;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const int64_t end = station::MonoClock::MonoNowMs() + timeoutMs;
    for (;;) {
        if (done()) return true;
        if (station::MonoClock::MonoNowMs() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool SimModem::Start(const std::string& profile, const std::vector<std::string>& options) {
    Stop();
    const std::string script = std::string(STATION_TEST_SOURCE_DIR) + "/tests/cellular/modem_sim.py";
    m_log = Root() + "/modem.log";
    const std::string ready = Root() + "/modem.ready";
    unlink(ready.c_str());
    unlink(Device().c_str());
    common_test::WriteFile(m_log, "");
    // The system interpreter when there is one: wrappers in front of it cost seconds per start.
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string exec = "EXEC:" + python + " " + script + " " + profile + " " + m_log + " " + ready + " " + Device();
    for (const std::string& option : options) exec += " " + option;
    const std::string pty = "PTY,link=" + Device() + ",raw,echo=0";
    m_pid = fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
        // The simulated modem stands for hardware, whose answers do not wait for the host's
        // processors: its relay runs at a real-time priority (the simulator raises its own once it
        // has started), so that a busy machine cannot push an answer past the dialer's reply
        // window. Without the right to it, both run as they are.
        sched_param param{};
        param.sched_priority = 1;
        (void)sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
        execlp("socat", "socat", pty.c_str(), exec.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Far above the normal start: the interpreter may take seconds to start on a busy machine.
    return WaitUntil([&] { return access(ready.c_str(), F_OK) == 0; }, 120000);
}

void SimModem::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::vector<std::string> SimModem::Commands() const {
    return common_test::SplitLines(common_test::ReadFile(m_log));
}

void SimModem::ClearCommands() const { common_test::WriteFile(m_log, ""); }

int OpenPort() {
    const int fd = muart_open(SimModem::Device().c_str());
    if (fd >= 0) muart_setup(fd, 115200, 8, 1, 'N');
    return fd;
}

}  // namespace cell_test
