// Outside programs by argument vector; see cell_run.h.
#include "cell_run.h"

#include "debug_log.h"
#include "outside_command.h"

namespace cellular {

namespace {

std::vector<std::string> Argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The program's end as the dialer logs it.
void LogEnd(const std::vector<std::string>& argv, int limitMs, const CommandResult& result) {
    if (result.end == CommandEnd::kDeadline) {
        DBG_OUT(DBG_ERR, "%s\n", DeadlineText(argv, limitMs).c_str());
    } else if (result.end == CommandEnd::kNotStarted) {
        DBG_OUT(DBG_ERR, "cannot start %s\n", argv[0].c_str());
    }
}

}  // namespace

int RunAndWait(const std::string& program, const std::vector<std::string>& args, int limitMs) {
    const std::vector<std::string> argv = Argv(program, args);
    const CommandResult result = RunCommand(argv, limitMs);
    LogEnd(argv, limitMs, result);
    return ExitStatus(result);
}

int RunDetached(const std::string& program, const std::vector<std::string>& args, int limitMs) {
    const std::vector<std::string> argv = Argv(program, args);
    // The log line of a deadline comes from the thread that waits for the program.
    if (StartCommand(argv, limitMs, [argv, limitMs](const CommandResult& result) { LogEnd(argv, limitMs, result); })) {
        return 0;
    }
    DBG_OUT(DBG_ERR, "cannot start %s\n", program.c_str());
    return -1;
}

}  // namespace cellular
