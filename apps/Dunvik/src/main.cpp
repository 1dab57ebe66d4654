// Dunvik: the OCPP-J websocket broker between the CSMS and the station's OCPP client.
//   Dunvik [log-file]      Dunvik -h | --help
// Start-up in order: command line, the one-broker lock, log sink, configuration, CA bundle,
// signals (a thread of its own starts the test injector whenever a SIGUSR1 asks for it), websocket
// link, pipes, pipe reader; then the main thread idles.
#include <libwebsockets.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "conf/conf.h"
#include "io/cppipe.h"
#include "io/tester.h"
#include "io/websocket.h"
#include "station_path.h"
#include "utils/ca.h"
#include "utils/log.h"
#include "utils/timing.h"

namespace {

bool Set(const char* s) { return s != nullptr && *s != '\0'; }

const char kUsage[] =
    "usage: Dunvik [LOG-FILE]\n"
    "  The OCPP-J websocket broker: settings from /ubi/conf/ocpp/config.ini, the OCPP client on\n"
    "  /tmp/cpio_in and /tmp/cpio_out; logs to LOG-FILE (standard output without one).\n"
    "  -h, --help  print this and exit\n";

// One broker at a time: the pipes and the CSMS link belong to the broker that holds this lock (in
// a folder of the broker's own user).
constexpr const char* kLockFile = "/run/Dunvik-lock/Dunvik.lock";


// The main thread's idle loop (SIGUSR1 is served by the injector's starter thread).
[[noreturn]] void Idle() {
    for (;;) SleepMs(2000);
}

// A signal that ends the broker leaves a line that names it and its sender, then ends it as the
// signal would have (a core file where one is due). Without it an end by a supervisor, an
// operator or a stray kill was a log that just stopped.
void EndBySignal(int sig, siginfo_t* info, void* /*context*/) {
    // si_code above 0: the kernel raised it, for a fault of this process or (SIGINT, SIGHUP,
    // SIGQUIT) for its terminal; the latter is named as from process 0.
    const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
    int from = 0;
    if (info != nullptr && info->si_code <= 0) from = static_cast<int>(info->si_pid);
    if (info != nullptr && info->si_code > 0 && fault) from = -1;
    LogSignalEnd(sig, from, __FILE__, __LINE__);
    raise(sig);  // SA_RESETHAND: the default action, once this handler returns
}

void LogSignalEnds() {
    struct sigaction end {};
    end.sa_sigaction = EndBySignal;
    sigemptyset(&end.sa_mask);
    end.sa_flags = SA_SIGINFO | SA_RESETHAND;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(sig, &end, nullptr);
#if !defined(__SANITIZE_ADDRESS__)
    // A sanitizer build keeps its own report of a fault.
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) sigaction(sig, &end, nullptr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Standard output unbuffered: what is printed there (the usage, a log file that cannot be
    // opened) reaches a pipe at once; the broker never ends of its own accord to flush a buffer.
    if (setvbuf(stdout, nullptr, _IONBF, 0) != 0) fputs("setvbuf error!\n", stderr);

    // The only argument is a log path; an option is never taken for one, wherever it stands.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            fprintf(stderr, "Dunvik: unknown option %s\n%s", argv[i], kUsage);
            return -1;
        }
    }

    // Before anything is touched: a second broker would take the OCPP client's pipes and make a
    // second link to the CSMS.
    const std::string lockPath = StationPath(kLockFile);
    std::string lockProblem;
    if (TakeProcessLock(lockPath, &lockProblem) < 0) {
        if (errno == EWOULDBLOCK) {
            fprintf(stderr, "Dunvik: another Dunvik runs (%s is locked): not started\n", lockPath.c_str());
        } else {
            fprintf(stderr, "Dunvik: the lock cannot be taken safely (%s): not started\n", lockProblem.c_str());
        }
        return -1;
    }

    // 1. Log sink.
    if (argc > 1) {
        if (strcmp(argv[1], "/dev/null") == 0) lws_set_log_level(0, nullptr);
        if (InitDlog(argv[1]) != 0) printf("open log path = %s error!\n", argv[1]);
    }
    // A test harness may run every interval on a faster clock; the station never sets this.
    if (const char* divisor = getenv("DUNVIK_TIME_DIVISOR")) ScaleTimings(atoi(divisor));
    // The same for the connection deadline alone, in milliseconds (to have it end an attempt before
    // the library's own time-outs do).
    if (const char* ms = getenv("DUNVIK_CONNECT_DEADLINE_MS")) {
        if (atoll(ms) > 0) g_timings.connectDeadlineMs = atoll(ms);
    }
    // And the service steps given to the library to let go of an ended connection (0: none, so
    // that every such attempt takes the path of a context made anew).
    if (const char* steps = getenv("DUNVIK_END_CONNECTION_STEPS")) g_timings.endConnectionSteps = atoi(steps);

    // 2.
    LOG_INFO("Dunvik 1.6 build date: %s", DUNVIK_BUILD_DATE);

    // 3. Configuration.
    if (InitAppConf() == -1) return -1;

    // 4. CA bundle.
    if (appConf.ssl_on != 0) BuildCABundle(appConf.external_ca_dir);

    // 5. Signals: a write to a closed pipe or socket returns an error; SIGUSR1 asks for the injector.
    signal(SIGPIPE, SIG_IGN);
    LogSignalEnds();
    StartTesterWatch();
    struct sigaction usr {};
    usr.sa_handler = SigUsrHandler;
    sigemptyset(&usr.sa_mask);
    usr.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &usr, nullptr);

    // 6. The link and the pipes, or 7. idle without a link.
    if (Set(appConf.url) && appConf.port != 0 && Set(appConf.cpid)) {
        // Ends at once: the service thread may still be unwinding, so no static destructor runs.
        if (websocket_init() == -1) _exit(255);
        cppipe_init();
        std::thread(cppipe_recv, nullptr).detach();
    } else {
        LOG_DBG("Not set url | port | cpid");
    }
    Idle();
}
