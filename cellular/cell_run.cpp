// Outside programs by argument vector; see cell_run.h.
#include "cell_run.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "debug_log.h"

namespace cellular {

namespace {

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// In the child: replaces the process or ends it with 127 (as a shell would for a missing program).
// The program gets every signal unblocked (the dialer itself keeps its stop signals blocked for the
// thread that waits for them).
[[noreturn]] void Exec(const std::string& program, const std::vector<char*>& argv) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

int WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunAndWait(const std::string& program, const std::vector<std::string>& args) {
    const std::vector<char*> argv = Argv(program, args);
    const pid_t pid = fork();
    if (pid < 0) {
        DBG_OUT(DBG_ERR, "cannot start %s\n", program.c_str());
        return -1;
    }
    if (pid == 0) Exec(program, argv);
    return WaitFor(pid);
}

int RunDetached(const std::string& program, const std::vector<std::string>& args) {
    const std::vector<char*> argv = Argv(program, args);
    const pid_t pid = fork();
    if (pid < 0) {
        DBG_OUT(DBG_ERR, "cannot start %s\n", program.c_str());
        return -1;
    }
    if (pid == 0) {
        // The intermediate child: the program becomes an orphan that init reaps.
        const pid_t grandchild = fork();
        if (grandchild == 0) Exec(program, argv);
        _exit(grandchild < 0 ? 1 : 0);
    }
    return WaitFor(pid) == 0 ? 0 : -1;
}

}  // namespace cellular
