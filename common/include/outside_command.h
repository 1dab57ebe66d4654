// Outside programs (the platform's scripts, the DHCP client, the driver tools) run under a deadline
// of the caller's, so that a program that never ends never takes its caller with it.
//
// A program runs by argument vector (fork and execv, no shell, so no setting can change the
// command line) in a process group of its own, with every signal unblocked and SIGPIPE at its
// default. One still running at its deadline is ended with its whole group: SIGTERM, up to
// kCommandGraceMs to go, then SIGKILL. A program that ends in time keeps whatever it left running
// in its group (the daemons a network restart starts).
//     const CommandResult r = RunCommand({StationPath(kScript), "restart"}, kCommandDeadlineMs);
//     if (r.end == CommandEnd::kDeadline) log("%s", DeadlineText(argv, limit).c_str());
// Waits are measured on the monotonic clock. EndRunningCommands, at a program's end, ends what is
// still running, so that a started-again program never runs a second one beside the old one.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The deadline of every outside command of network (the restart script) and Rostell (the modem
// reset script, the DHCP client, the driver tools): long enough for a real network restart.
constexpr int kCommandDeadlineMs = 60000;
// Between the SIGTERM and the SIGKILL of a command's group.
constexpr int kCommandGraceMs = 2000;

enum class CommandEnd {
    kExited,      // status: its exit status (127: it could not be executed)
    kSignalled,   // status: the signal that ended it
    kNotStarted,  // no process could be made, or the program is ending (EndRunningCommands)
    kDeadline,    // it ran past its deadline and was ended with its group
};

struct CommandResult {
    CommandEnd end = CommandEnd::kNotStarted;
    int status = -1;
};

// The exit status, or -1 for every other end.
inline int ExitStatus(const CommandResult& r) { return r.end == CommandEnd::kExited ? r.status : -1; }

// Runs argv[0] (an absolute path) with argv and waits for it, at most limitMs (then ends it as
// above; the result then says kDeadline).
CommandResult RunCommand(const std::vector<std::string>& argv, int limitMs);

// Starts argv[0] in the background under the same deadline: a thread of the caller waits for it,
// reaps it and calls onEnd with its result (null: nothing). False when no process could be made.
bool StartCommand(const std::vector<std::string>& argv, int limitMs,
                  std::function<void(const CommandResult&)> onEnd = nullptr);

// For a program's end: ends every command still running (SIGTERM to its group, up to
// kCommandGraceMs, then SIGKILL) and starts no new one. Returns once they are gone or the grace
// has passed.
void EndRunningCommands();

// The command line for a log line: the words joined by spaces.
std::string CommandText(const std::vector<std::string>& argv);
// The one line of a command ended at its deadline, without the line end:
// "<command line> ran past its deadline of <ms> ms: its process group is ended".
std::string DeadlineText(const std::vector<std::string>& argv, int limitMs);
