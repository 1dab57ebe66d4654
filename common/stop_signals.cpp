// The thread that takes the stop signals (see stop_signals.h).
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, then hands the first to arrive to
// onStop on a detached thread. Threads started later inherit the mask, so this must run before
// they start.
void TakeStopSignals(std::function<void(int sig)> onStop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, onStop = std::move(onStop)] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        onStop(sig);
    }).detach();
}

const char* StopSignalName(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
    }
}
