#include "signal_watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "debug_log.h"
#include "secc_main.h"

namespace {

// The write end is read by the handler; it is set once before any handler is installed and
// never changes afterwards. sig_atomic_t is what a handler may read safely.
volatile sig_atomic_t g_signalPipeWrite = -1;
int g_signalPipeRead = -1;  // used by the watcher thread only

// The signal's line on the console, and in the log file when there is one: the log tells why the
// station stopped.
void Report(const char* line) {
    printf("%s", line);
    fflush(stdout);
    if (HasLogFile()) DBG_OUT(DBG_ALWAYS, "%s", line);
}

void ActOn(int signal) {
    char line[64];
    switch (signal) {
        case SIGPIPE:
            Report("Received signal SIGPIPE\n");
            return;
        case SIGINT: Report("Received signal SIGINT, exiting...\n"); break;
        case SIGABRT: Report("Received signal SIGABRT, exiting...\n"); break;
        case SIGTERM: Report("Received signal SIGTERM, exiting...\n"); break;
        default:
            snprintf(line, sizeof line, "Received signal 0x%X, exiting...\n",
                     static_cast<unsigned>(signal));
            Report(line);
            break;
    }
    // Flush every stream and leave without running static destructors: the other threads are
    // still running and may be using those objects.
    fflush(nullptr);
    _exit(signal == SIGABRT ? kAbortExitStatus : 0);
}

void WatchSignals() {
    // The watcher's own prints must not raise the signal it reports: with standard output on a
    // pipe whose reader has gone, every "Received signal SIGPIPE" would raise the next SIGPIPE and
    // the watcher would spin. Blocked here, such a SIGPIPE stays pending on this thread (it is
    // sent to the writing thread only) and the write just fails with EPIPE.
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
    for (;;) {
        unsigned char signal = 0;
        const ssize_t n = read(g_signalPipeRead, &signal, 1);
        if (n == 1) {
            ActOn(signal);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            DBG_OUT(DBG_ERR, "Signal pipe closed (%d)\n", errno);
            return;
        }
    }
}

}  // namespace

extern "C" void signal_gui_handler(int signal) {
    const int savedErrno = errno;
    // A forked child (before its exec) shares the pipe; it must not stop the station.
    if (getpid() == main_pid && g_signalPipeWrite >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        ssize_t ignored = write(g_signalPipeWrite, &byte, 1);
        (void)ignored;  // a full pipe already holds signals that end the process
    }
    errno = savedErrno;
}

bool InstallSignalHandlers() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // The handler must never block on a full pipe.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_signalPipeRead = fds[0];
    g_signalPipeWrite = fds[1];

    struct sigaction action {};
    action.sa_handler = signal_gui_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (const int signal : {SIGPIPE, SIGINT, SIGABRT, SIGTERM}) {
        ok = sigaction(signal, &action, nullptr) == 0 && ok;
    }
    return ok;
}

bool StartSignalWatcher() {
    try {
        std::thread(WatchSignals).detach();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}
