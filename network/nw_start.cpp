// Start-up checks: command line and the one-instance guard; the end on a signal.
#include "nw_start.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "debug_log.h"
#include "libzq.h"
#include "nw_file.h"
#include "outside_command.h"
#include "station_path.h"
#include "stop_signals.h"

bool WantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)) return true;
    }
    return false;
}

namespace {

// The option words of the logging module, each followed by its value.
bool IsLoggingOption(const char* a) {
    return std::strcmp(a, "-DF") == 0 || std::strcmp(a, "-Df") == 0 || std::strcmp(a, "-Dl") == 0 ||
           std::strcmp(a, "-DL") == 0;
}

}  // namespace

std::vector<char*> LoggingArgs(int argc, char** argv, std::vector<std::string>* refused) {
    // Paired the way the logging module pairs an option word with its value.
    auto isOption = IsLoggingOption;
    std::vector<char*> out;
    if (argc > 0) out.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr || i + 1 >= argc || argv[i + 1] == nullptr || !isOption(argv[i])) {
            out.push_back(argv[i]);
            continue;
        }
        if (std::strcmp(argv[i], "-DL") == 0 && argv[i + 1][0] == '-') {
            // The option word goes; its would-be value is looked at as an argument of its own.
            refused->push_back(std::string(argv[i]) + " " + argv[i + 1]);
            continue;
        }
        out.push_back(argv[i]);
        out.push_back(argv[++i]);
    }
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> UnknownArgs(const std::vector<char*>& args) {
    std::vector<std::string> unknown;
    size_t n = args.size();
    while (n > 0 && args[n - 1] == nullptr) --n;
    for (size_t i = 1; i < n; ++i) {
        const char* a = args[i];
        if (a == nullptr) continue;
        if (IsLoggingOption(a) && i + 1 < n && args[i + 1] != nullptr) {
            ++i;  // the value goes with its option word
            continue;
        }
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) continue;
        unknown.push_back(a);
    }
    return unknown;
}

int TakeInstanceLock(std::string* problem) {
    // Close-on-exec: a daemon that the restart script leaves behind must not hold the lock.
    return TakeProcessLock(StationPath(kNetworkLockFile), problem);
}

bool BusNameOwned(const char* service) { return dbs_name_owned(service); }

void EndOnSignals() {
    TakeStopSignals([](int sig) {
        StopSaves();
        EndRunningCommands();
        DBG_OUT(DBG_NOTICE, "%s: exit\n", StopSignalName(sig));
        std::fflush(nullptr);
        // The signal's own end (a shell sees 128 + the signal), now that nothing is left half done.
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        _exit(128 + sig);
    });
}
