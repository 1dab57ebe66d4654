// Resident memory (VmRSS) of a service on the platform layer around big incoming calls: thirty
// calls of 30 MiB each (just below the daemon's 32 MiB limit for one message), sent to the
// service's Message method from plain libdbus connections through a private dbus-daemon. The
// layer refuses each one (it is far over kZqFrameMax) before copying it; the memory libdbus took
// to read it should go back. Rows:
//   Pellmar, one at a time     the real program below a station root of its own, gateway
//                              "OCPPGATEWAY" (its power-board line is an idle file)
//   Pellmar, 8 at once         the same, eight senders at once
//   layer alone, one at a time zq_test_peer, the layer's test service
// Each row reads the service's RSS before the calls (after a few small ones), its peak while
// they run (sampled every 10 ms) and 10 s after the last one.
//
//   zq_big_calls [-n CALLS] [-m MIB] [-w SECONDS]
//     -n  calls per row (default 30)
//     -m  MiB per call (default 30)
//     -w  seconds to wait after the calls before the last reading (default 10)
// Options of Google Benchmark (--benchmark_...), which scripts/run-benchmarks hands to every
// program, are ignored. Not a test: it prints a table and ends with 0 unless a row could not run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/common/test_paths.h"
#include "../../tests/common/test_util.h"
#include "zq_bench_args.h"
#include "zq_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

struct Row {
    long beforeKb = 0;
    long peakKb = 0;
    long afterKb = 0;
    std::map<std::string, int> results;  // "answered" or the error's name -> calls
};

// Sends count calls of mib MiB to service, `senders` at once, and reads pid's memory around them.
bool RunRow(const std::string& address, const std::string& service, pid_t pid, int count, int mib, int senders,
            int waitSeconds, Row* row) {
    // A few small calls first, so that the service's own start-up and the layer's first call are
    // behind the first reading.
    for (int i = 0; i < 3; ++i) {
        zq_test::RawCall(address, service, [](DBusMessage* m) { return zq_test::AppendByteArray(m, 16); });
    }
    row->beforeKb = RssKb(pid);
    if (row->beforeKb < 0) return false;
    std::atomic<bool> done{false};
    std::atomic<long> peak{row->beforeKb};
    std::thread sampler([&] {
        while (!done.load()) {
            const long kb = RssKb(pid);
            if (kb > peak.load()) peak = kb;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::mutex mtx;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&] {
            while (next.fetch_add(1) < count) {
                const std::string error = zq_test::RawCall(address, service, [mib](DBusMessage* m) {
                    return zq_test::AppendByteArray(m, static_cast<size_t>(mib) << 20);
                }, nullptr, 120000);
                std::lock_guard<std::mutex> lock(mtx);
                ++row->results[error.empty() ? "answered" : error];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(waitSeconds));  // the reading is taken then
    done = true;
    sampler.join();
    row->peakKb = peak.load();
    row->afterKb = RssKb(pid);
    return row->afterKb >= 0;
}

void Print(const char* what, const Row& r) {
    std::string results;
    for (const auto& entry : r.results) {
        results += (results.empty() ? "" : ", ") + std::to_string(entry.second) + " " + entry.first;
    }
    std::printf("%-28s %10.1f %10.1f %10.1f %10.1f   %s\n", what, r.beforeKb / 1024.0, r.peakKb / 1024.0,
                r.afterKb / 1024.0, (r.afterKb - r.beforeKb) / 1024.0, results.c_str());
    std::fflush(stdout);
}

// A station root for Pellmar: the sample userCnf.json as the default and the user copy, and an
// idle file as its power-board line.
bool MakeStationRoot(const std::string& root) {
    const std::string src = station_test_paths::SourceDir();
    const std::string sample = common_test::ReadFile(src + "/config/userCnf.json");
    if (sample.empty()) return false;
    for (const char* dir : {"/ubi", "/ubi/local", "/ubi/local/apps", "/ubi/local/apps/pellmar", "/ubi/conf",
                            "/ubi/conf/pellmar", "/dev"}) {
        mkdir((root + dir).c_str(), 0755);
    }
    common_test::WriteFile(root + "/ubi/local/apps/pellmar/userCnf.json", sample);
    common_test::WriteFile(root + "/ubi/conf/pellmar/userCnf.json", sample);
    common_test::WriteFile(root + "/dev/ttymxc4", "");
    return true;
}

// Waits until service answers a small call (any answer but "no such name").
bool WaitServing(const std::string& address, const std::string& service) {
    return zq_test::WaitFor([&] {
        const std::string error = zq_test::RawCall(address, service, [](DBusMessage* m) {
            return zq_test::AppendByteArray(m, 16);
        }, nullptr, 5000);
        return error != DBUS_ERROR_SERVICE_UNKNOWN && error != DBUS_ERROR_NAME_HAS_NO_OWNER;
    }, 60000);
}

}  // namespace

int main(int argc, char** argv) {
    int count = 30;
    int mib = 30;
    int waitSeconds = 10;
    if (!zq_bench::ReadNumberOptions(argc, argv, {{"-n", &count}, {"-m", &mib}, {"-w", &waitSeconds}})) {
        std::fprintf(stderr, "usage: %s [-n CALLS] [-m MIB] [-w SECONDS]\n", argv[0]);
        return 2;
    }
    if (count < 1 || mib < 1 || mib > 31 || waitSeconds < 0) return 2;
    setenv("STATION_SOURCE_DIR", station_test_paths::SourceDir(), 0);

    zq_test::PrivateBus bus;
    if (!bus.Start()) {
        std::fprintf(stderr, "zq_big_calls: %s\n", bus.Error().c_str());
        return 1;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    std::printf("%d calls of %d MiB per row; RSS in MiB, the last reading %d s after the last call\n", count, mib,
                waitSeconds);
    std::printf("%-28s %10s %10s %10s %10s   %s\n", "", "before", "peak", "after", "growth", "calls");
    bool ok = true;

    {
        common_test::TempDir root;
        zq_test::Process pellmar;
        setenv("STATION_ROOT", root.Path().c_str(), 1);
        const bool started = MakeStationRoot(root.Path()) &&
                             pellmar.Start({std::string(station_test_paths::BinDir()) + "/Pellmar"});
        unsetenv("STATION_ROOT");
        if (!started || !WaitServing(bus.Address(), "OCPPGATEWAY")) {
            pellmar.Pump(0);
            std::printf("Pellmar did not come up: %s\n", pellmar.Output().c_str());
            ok = false;
        } else {
            for (const int senders : {1, 8}) {
                Row row;
                if (!RunRow(bus.Address(), "OCPPGATEWAY", pellmar.Pid(), count, mib, senders, waitSeconds, &row)) {
                    std::printf("Pellmar, %d at once: did not run\n", senders);
                    ok = false;
                    break;
                }
                Print(senders == 1 ? "Pellmar, one at a time" : "Pellmar, 8 at once", row);
                pellmar.Pump(0);  // keeps its output pipe from filling
            }
        }
        pellmar.Kill(SIGTERM);
    }

    zq_test::Process peer;
    if (!peer.Start({zq_test::SelfDir() + "/../tests/zq_test_peer", "ZQPEER"}, true) || !peer.WaitOutput("ready")) {
        std::printf("the layer's peer did not start: %s\n", peer.Output().c_str());
        return 1;
    }
    Row row;
    if (RunRow(bus.Address(), "ZQPEER", peer.Pid(), count, mib, 1, waitSeconds, &row)) {
        Print("layer alone, one at a time", row);
    } else {
        ok = false;
    }
    peer.CloseStdin();
    peer.Wait();
    return ok ? 0 : 1;
}
