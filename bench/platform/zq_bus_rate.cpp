// The call rate of the platform layer's D-Bus part: calls per second and the time of one call
// (median, 99th percentile, worst, and how many took over 1 s) through a private dbus-daemon to
// zq_test_peer, which answers at once. Each call is sent the moment the previous one was answered,
// in both directions: our calls from a thread of ours, and the peer's calls answered by our
// handler workers. Signals (one every 200 us) keep both loops reading all the while. Each row
// runs quiet and beside CPU hogs, with the daemon, the peer, the hogs and this program pinned to
// the same processors, as on a busy two-processor board.
//
//   zq_bus_rate [-s SECONDS] [-c CPUS] [-H HOGS]
//     -s  seconds per row (default 5)
//     -c  processors to pin everything to, the first of those allowed (default 2; 0: no pinning)
//     -H  CPU hogs per processor for the hogged rows (default 2; 0 runs the quiet rows only)
// Options of Google Benchmark (--benchmark_...), which scripts/run-benchmarks hands to every
// program, are ignored.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../tests/common/test_paths.h"
#include "libzq.h"
#include "zq_bench_args.h"
#include "zq_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSlowUs = 1000000;
constexpr int kCallTimeoutMs = 5000;
constexpr int kSignalPauseUs = 200;

struct Row {
    uint32_t calls = 0;
    uint32_t failed = 0;
    double seconds = 0;
    uint32_t medianUs = 0;
    uint32_t p99Us = 0;
    uint32_t worstUs = 0;
    uint32_t slow = 0;  // over 1 s
};

uint32_t Get32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}
void Put32(std::vector<uint8_t>* b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

int EchoAtOnce(int len, void* buf, void* priv, ZQ_REPLY_FN reply) { return reply(len, buf, priv); }
int IgnorePing(int, void*) { return 0; }

// Our calls, one after another, for the given time.
Row OurCalls(int seconds) {
    Row row;
    std::vector<uint32_t> us;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        uint8_t call[5] = {0};
        call[1] = static_cast<uint8_t>(row.calls >> 24);
        call[2] = static_cast<uint8_t>(row.calls >> 16);
        call[3] = static_cast<uint8_t>(row.calls >> 8);
        call[4] = static_cast<uint8_t>(row.calls);
        uint8_t answer[8];
        int len = -1;
        METHOD_DATA d{5, call, "ZQPEER.Message", kCallTimeoutMs};
        const auto t0 = Clock::now();
        const int rc = dbs_send_method_sync(&d, sizeof(answer), &len, answer);
        us.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
        if (rc != kZqOk || len != 5 || std::memcmp(answer, call, 5) != 0) {
            ++row.failed;
        } else {
            ++row.calls;
        }
    }
    row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    row.slow = static_cast<uint32_t>(
        std::count_if(us.begin(), us.end(), [](uint32_t v) { return v > kSlowUs; }));
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        row.medianUs = us[us.size() / 2];
        row.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
        row.worstUs = us.back();
    }
    return row;
}

// The peer's calls to us (its chain, zq_test_peer op 6), answered by our workers.
bool PeersCalls(int seconds, Row* row) {
    std::vector<uint8_t> chain = {6};
    Put32(&chain, 0xFFFFFFFFu);
    Put32(&chain, 0);
    Put32(&chain, static_cast<uint32_t>(seconds) * 1000u);
    for (char ch : std::string("ZQTEST.Message")) chain.push_back(static_cast<uint8_t>(ch));
    uint8_t stats[24];
    int len = -1;
    METHOD_DATA d{static_cast<int>(chain.size()), chain.data(), "ZQPEER.Message",
                  seconds * 1000 + 60000};
    const auto start = Clock::now();
    if (dbs_send_method_sync(&d, sizeof(stats), &len, stats) != kZqOk || len != 24) return false;
    row->seconds = std::chrono::duration<double>(Clock::now() - start).count();
    row->calls = Get32(stats);
    row->failed = Get32(stats + 4);
    row->worstUs = Get32(stats + 8);
    row->medianUs = Get32(stats + 12);
    row->p99Us = Get32(stats + 16);
    row->slow = Get32(stats + 20);
    return true;
}

void Print(const char* what, const Row& r) {
    std::printf("%-34s %8u %9.0f %10u %8u %9.1f %8u %7u\n", what, r.calls,
                r.seconds > 0 ? r.calls / r.seconds : 0.0, r.medianUs, r.p99Us, r.worstUs / 1000.0,
                r.slow, r.failed);
    std::fflush(stdout);
}

// Pins this process (and so every child and thread started later) to the first count processors
// it may use; the list of them, or "" when not pinned.
std::string Pin(int count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (count <= 0 || sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return "";
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    std::string list;
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < count; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &pinned);
        list += (n++ == 0 ? "" : ",") + std::to_string(cpu);
    }
    if (sched_setaffinity(0, sizeof(pinned), &pinned) != 0) return "";
    return list;
}

std::vector<pid_t> StartHogs(int count) {
    std::vector<pid_t> hogs;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) hogs.push_back(pid);
    }
    return hogs;
}
void StopHogs(const std::vector<pid_t>& hogs) {
    for (pid_t pid : hogs) kill(pid, SIGKILL);
    for (pid_t pid : hogs) waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    int cpus = 2;
    int hogsPerCpu = 2;
    if (!zq_bench::ReadNumberOptions(argc, argv, {{"-s", &seconds}, {"-c", &cpus}, {"-H", &hogsPerCpu}})) {
        std::fprintf(stderr, "usage: %s [-s SECONDS] [-c CPUS] [-H HOGS]\n", argv[0]);
        return 2;
    }
    if (seconds < 1 || cpus < 0 || hogsPerCpu < 0) return 2;
    setenv("STATION_SOURCE_DIR", station_test_paths::SourceDir(), 0);

    const std::string pinned = Pin(cpus);
    zq_test::PrivateBus bus;
    if (!bus.Start()) {
        std::fprintf(stderr, "zq_bus_rate: %s\n", bus.Error().c_str());
        return 1;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    zq_test::Process peer;
    if (!peer.Start({zq_test::SelfDir() + "/../tests/zq_test_peer", "ZQPEER"}, true) ||
        !peer.WaitOutput("ready")) {
        std::fprintf(stderr, "zq_bus_rate: the peer did not start: %s\n", peer.Output().c_str());
        return 1;
    }
    static METHOD_FUN methods[] = {{"ZQTEST.Message", &EchoAtOnce}, {nullptr, nullptr}};
    static SIGNAL_FUN signals[] = {{"zqtest.sig_ping", &IgnorePing}, {nullptr, nullptr}};
    static MSG_MONITOR monitor = {signals, methods};
    if (dbs_connect_init("ZQTEST", &monitor) != kZqOk) {
        std::fprintf(stderr, "zq_bus_rate: cannot connect to the private bus\n");
        return 1;
    }
    zq_test::SignalSource source;
    if (!source.Connect(bus.Address(), "zqtest", "sig_ping")) {
        std::fprintf(stderr, "zq_bus_rate: cannot connect the signal source\n");
        return 1;
    }
    source.Start(kSignalPauseUs);

    const int processors = pinned.empty() ? static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) : cpus;
    std::printf(
        "each call sent when the previous one was answered, beside a signal every %d us; "
        "%d s per row; %s\n",
        kSignalPauseUs, seconds,
        pinned.empty() ? "not pinned" : ("pinned to processors " + pinned).c_str());
    std::printf("%-34s %8s %9s %10s %8s %9s %8s %7s\n", "", "calls", "calls/s", "median us",
                "p99 us", "worst ms", "over 1s", "failed");
    bool ok = true;
    std::vector<int> hogCounts = {0};
    if (hogsPerCpu > 0) hogCounts.push_back(hogsPerCpu * processors);
    for (const int hogs : hogCounts) {
        const std::vector<pid_t> hogPids = StartHogs(hogs);
        const std::string beside = hogs == 0 ? "quiet" : std::to_string(hogs) + " CPU hogs";
        Print(("our calls, " + beside).c_str(), OurCalls(seconds));
        Row answers;
        if (PeersCalls(seconds, &answers)) {
            Print(("our workers' answers, " + beside).c_str(), answers);
        } else {
            std::printf("our workers' answers, %s: the peer's chain did not report\n",
                        beside.c_str());
            ok = false;
        }
        StopHogs(hogPids);
    }
    std::printf("signals sent: %u\n", source.Stop());
    dbs_connect_uninit();
    peer.CloseStdin();
    peer.Wait();
    return ok ? 0 : 1;
}
