// Outside commands under a deadline: how each kind of end is reported, a command past its deadline
// ended with its whole group (also one that ignores SIGTERM), what a command leaves behind when it
// ends in time, the background form, and the end of a program ending what still runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mono_clock.h"
#include "outside_command.h"
#include "test_util.h"

namespace {

// Generous for a loaded machine; never a station timer.
constexpr int kWaitMs = 30000;

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
    const int64_t end = station::MonoClock::MonoNowMs() + timeoutMs;
    while (!done()) {
        if (station::MonoClock::MonoNowMs() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string Script(const common_test::TempDir& dir, const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = dir.File(name);
    common_test::WriteFile(path, body);
    chmod(path.c_str(), mode);
    return path;
}

bool AllGone(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
        if (!common_test::ProcessGone(pid)) return false;
    }
    return true;
}

struct EndCase {
    const char* name;
    std::string body;
    mode_t mode;
    CommandEnd end;
    int status;
};

TEST(OutsideCommand, EachEndIsReportedAsItCame) {
    common_test::TempDir dir;
    const EndCase cases[] = {
        {"exit 0", "#!/bin/sh\nexit 0\n", 0755, CommandEnd::kExited, 0},
        {"exit 3", "#!/bin/sh\nexit 3\n", 0755, CommandEnd::kExited, 3},
        {"not executable", "#!/bin/sh\nexit 0\n", 0644, CommandEnd::kExited, 127},
        {"killed", "#!/bin/sh\nkill -KILL $$\n", 0755, CommandEnd::kSignalled, SIGKILL},
    };
    for (const EndCase& c : cases) {
        const std::string path = Script(dir, "stub", c.body, c.mode);
        const CommandResult r = RunCommand({path, "restart"}, kWaitMs);
        EXPECT_EQ(r.end, c.end) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(ExitStatus(r), c.end == CommandEnd::kExited ? c.status : -1) << c.name;
    }
    EXPECT_EQ(RunCommand({}, kWaitMs).end, CommandEnd::kNotStarted);
}

// The command and all it started are gone after the deadline: with SIGTERM, or with the SIGKILL
// that follows the grace when they ignore SIGTERM.
TEST(OutsideCommand, PastTheDeadlineTheWholeGroupIsEnded) {
    for (const bool ignoreTerm : {false, true}) {
        common_test::TempDir dir;
        const std::string pids = dir.File("pids");
        const std::string path = Script(dir, "hang", common_test::HangingStub(pids, ignoreTerm));
        constexpr int kLimitMs = 300;
        const int64_t start = station::MonoClock::MonoNowMs();
        const CommandResult r = RunCommand({path, "start", "pin_rst"}, kLimitMs);
        const int64_t took = station::MonoClock::MonoNowMs() - start;
        EXPECT_EQ(r.end, CommandEnd::kDeadline) << ignoreTerm;
        EXPECT_EQ(ExitStatus(r), -1);
        EXPECT_GE(took, kLimitMs + (ignoreTerm ? kCommandGraceMs : 0)) << ignoreTerm;
        ASSERT_EQ(common_test::PidsIn(pids).size(), 2u) << "the stub did not start its child";
        EXPECT_TRUE(WaitUntil([&] { return AllGone(common_test::PidsIn(pids)); })) << ignoreTerm;
    }
    EXPECT_EQ(DeadlineText({"/etc/init.d/S84Reset4G.sh", "start", "pin_rst"}, 60000),
              "/etc/init.d/S84Reset4G.sh start pin_rst ran past its deadline of 60000 ms: its process group is ended");
}

// A command that ends in time keeps what it started (the daemons of a network restart), and gets
// the signals unblocked that its caller keeps for a thread of its own.
TEST(OutsideCommand, WhatACommandStartsOutlivesItWhenItEndsInTime) {
    common_test::TempDir dir;
    const std::string pids = dir.File("pids");
    const std::string blocked = dir.File("blocked");
    const std::string path = Script(dir, "daemon", "#!/bin/sh\nsleep 100000 &\necho $! > '" + pids + "'\n");
    // The mask as the program got it (the shell's own changes while it forks stay out of it).
    const std::string mask =
        Script(dir, "mask", "#!/bin/sh\nexec sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status > '" + blocked + "'\n");
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    const CommandResult r = RunCommand({path}, kWaitMs);
    const CommandResult m = RunCommand({mask}, kWaitMs);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(r.end, CommandEnd::kExited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(m.end, CommandEnd::kExited);
    EXPECT_EQ(common_test::ReadFile(blocked), "0000000000000000\n");
    const std::vector<pid_t> daemon = common_test::PidsIn(pids);
    ASSERT_EQ(daemon.size(), 1u);
    EXPECT_FALSE(common_test::ProcessGone(daemon[0]));
    kill(daemon[0], SIGKILL);
}

TEST(OutsideCommand, InTheBackgroundTheSameDeadlineHolds) {
    common_test::TempDir dir;
    const std::string pids = dir.File("pids");
    const std::string hang = Script(dir, "hang", common_test::HangingStub(pids));
    const std::string quick = Script(dir, "quick", "#!/bin/sh\nexit 4\n");
    std::atomic<int> hangEnd{-1}, quickEnd{-1}, quickStatus{-1};
    ASSERT_TRUE(StartCommand({hang}, 300, [&](const CommandResult& r) { hangEnd = static_cast<int>(r.end); }));
    ASSERT_TRUE(StartCommand({quick}, kWaitMs, [&](const CommandResult& r) {
        quickStatus = r.status;
        quickEnd = static_cast<int>(r.end);
    }));
    ASSERT_TRUE(WaitUntil([&] { return quickEnd >= 0 && hangEnd >= 0; }));
    EXPECT_EQ(quickEnd, static_cast<int>(CommandEnd::kExited));
    EXPECT_EQ(quickStatus, 4);
    EXPECT_EQ(hangEnd, static_cast<int>(CommandEnd::kDeadline));
    EXPECT_TRUE(WaitUntil([&] { return AllGone(common_test::PidsIn(pids)); }));
}

// At a program's end: the command that runs is ended with its group, and no new one starts.
TEST(OutsideCommand, AtTheEndWhatRunsIsEndedAndNothingNewStarts) {
    common_test::TempDir dir;
    const std::string pids = dir.File("pids");
    const std::string hang = Script(dir, "hang", common_test::HangingStub(pids));
    const std::string quick = Script(dir, "quick", "#!/bin/sh\nexit 0\n");
    // In a child: the end holds for the whole process.
    const common_test::ChildResult child = common_test::RunInChild([&] {
        CommandResult waited;
        std::thread runner([&] { waited = RunCommand({hang}, 600000); });
        if (!WaitUntil([&] { return common_test::PidsIn(pids).size() == 2; })) return 10;
        EndRunningCommands();
        runner.join();
        if (waited.end != CommandEnd::kSignalled || waited.status != SIGTERM) return 11;
        if (RunCommand({quick}, kWaitMs).end != CommandEnd::kNotStarted) return 12;
        if (StartCommand({quick}, kWaitMs)) return 13;
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0) << child.out;
    EXPECT_TRUE(WaitUntil([&] { return AllGone(common_test::PidsIn(pids)); }));
}

}  // namespace
