// Outside programs under a deadline (see outside_command.h).
#include "outside_command.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "mono_clock.h"

namespace {

// The longest pause between two looks at a running command: how late its end is noticed.
constexpr int kPollMaxMs = 50;

// The commands started and not yet reaped, by their process group (the leader's pid).
struct Registry {
    std::mutex lock;
    std::vector<pid_t> running;
    bool ending = false;
};

// Never destroyed: a thread that waits for a command may still run while the process exits.
Registry& Commands() {
    static Registry* const registry = new Registry;
    return *registry;
}

void SleepMs(int64_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

// Starts the command in a process group of its own; its pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    Registry& r = Commands();
    // Under the lock, so that EndRunningCommands never misses a command that is just starting.
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.ending) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Only async-signal-safe calls until execv: the caller may have other threads.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGPIPE, &dfl, nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // Also here: the group exists before the first kill, whoever runs first.
    setpgid(pid, pid);
    r.running.push_back(pid);
    return pid;
}

// True once pid has ended (its end in *result); block waits for it. The leader is left a zombie:
// while it is, its pid (the group's id) cannot go to another process, so its group can still be
// signalled safely. Reap releases it.
bool Ended(pid_t pid, CommandResult* result, bool block) {
    siginfo_t info{};
    int got;
    do {
        info.si_pid = 0;
        got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // Not ours to wait for any more (reaped elsewhere): its end is unknown.
        *result = {CommandEnd::kExited, -1};
        return true;
    }
    if (info.si_pid == 0) return false;
    if (info.si_code == CLD_EXITED) {
        *result = {CommandEnd::kExited, info.si_status};
    } else {
        *result = {CommandEnd::kSignalled, info.si_status};
    }
    return true;
}

// Reaps an ended leader and forgets it, under the registry's lock: a group in the registry always
// has its leader still unreaped. At the program's end, what the leader left in its group goes
// with it.
void Reap(pid_t pid) {
    Registry& r = Commands();
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.ending) kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    r.running.erase(std::remove(r.running.begin(), r.running.end(), pid), r.running.end());
}

// Waits up to ms for pid to end; true when it did.
bool WaitMs(pid_t pid, int64_t ms, CommandResult* result) {
    station::MonoDeadline deadline;
    deadline.Start(ms);
    int64_t pause = 1;
    for (;;) {
        if (Ended(pid, result, false)) return true;
        if (deadline.Expired()) return false;
        SleepMs(std::max<int64_t>(1, std::min(pause, deadline.RemainingMs())));
        pause = std::min<int64_t>(pause * 2, kPollMaxMs);
    }
}

// Ends the group of a command past its deadline.
void EndGroup(pid_t pid) {
    kill(-pid, SIGTERM);
    CommandResult scrap;
    const bool gone = WaitMs(pid, kCommandGraceMs, &scrap);
    // Also what its leader left behind in the group (the leader is not reaped yet).
    kill(-pid, SIGKILL);
    if (gone || WaitMs(pid, kCommandGraceMs, &scrap)) {
        Reap(pid);
        return;
    }
    // Held in the kernel (a driver call that does not return): reaped whenever it goes at last.
    try {
        std::thread([pid] {
            CommandResult ignored;
            Ended(pid, &ignored, true);
            Reap(pid);
        }).detach();
    } catch (const std::system_error&) {
        // No thread: it stays a zombie until the program ends.
    }
}

CommandResult AwaitCommand(pid_t pid, int limitMs) {
    CommandResult result;
    if (WaitMs(pid, limitMs, &result)) {
        Reap(pid);
        return result;
    }
    EndGroup(pid);
    return {CommandEnd::kDeadline, -1};
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, int limitMs) {
    const pid_t pid = Spawn(argv);
    if (pid < 0) return {CommandEnd::kNotStarted, -1};
    return AwaitCommand(pid, limitMs);
}

bool StartCommand(const std::vector<std::string>& argv, int limitMs, std::function<void(const CommandResult&)> onEnd) {
    const pid_t pid = Spawn(argv);
    if (pid < 0) return false;
    auto watch = [pid, limitMs, onEnd] {
        const CommandResult result = AwaitCommand(pid, limitMs);
        if (onEnd) onEnd(result);
    };
    try {
        std::thread(watch).detach();
    } catch (const std::system_error&) {
        watch();  // no thread to be had: waited for here, still within the deadline
    }
    return true;
}

void EndRunningCommands() {
    Registry& r = Commands();
    // Every group signalled here still has its leader unreaped (Reap), so no group id has passed
    // to another process.
    const auto signalAll = [&r](int sig) {
        std::lock_guard<std::mutex> hold(r.lock);
        for (const pid_t group : r.running) kill(-group, sig);
    };
    {
        std::lock_guard<std::mutex> hold(r.lock);
        r.ending = true;
    }
    signalAll(SIGTERM);
    // Their waiters reap them (and SIGKILL what each left in its group); the grace ends early
    // once every leader is gone.
    station::MonoDeadline grace;
    grace.Start(kCommandGraceMs);
    while (!grace.Expired()) {
        {
            std::lock_guard<std::mutex> hold(r.lock);
            if (r.running.empty()) break;
        }
        SleepMs(10);
    }
    signalAll(SIGKILL);
}

std::string CommandText(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& word : argv) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string DeadlineText(const std::vector<std::string>& argv, int limitMs) {
    return CommandText(argv) + " ran past its deadline of " + std::to_string(limitMs) +
           " ms: its process group is ended";
}
