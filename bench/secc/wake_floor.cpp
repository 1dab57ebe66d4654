// The cost of waking up on this machine: one thread that sleeps a fixed pause again and again, as
// the adapter thread does between its CP samples (1 ms), for a few seconds. Prints its CPU use as
// a share of one core (user + system time of the process over the wall time), the floor under
// the idle CPU figure of secc_load.sh: a station whose pilot must be sampled every 1 ms cannot
// idle below it.
//
//   secc_wake_floor [-s SECONDS] [-i INTERVAL_US]      (default 5 s, 1000 us)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    int intervalUs = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "-s") {
            seconds = std::atoi(argv[i + 1]);
        } else if (a == "-i") {
            intervalUs = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [-s SECONDS] [-i INTERVAL_US]\n", argv[0]);
            return 2;
        }
    }
    if (seconds < 1 || intervalUs < 1) return 2;
    using Clock = std::chrono::steady_clock;
    const double cpu0 = CpuSeconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    long wakeups = 0;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
        ++wakeups;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpu0;
    std::printf("one thread waking every %d us: %.2f %% of one core (%ld wakeups in %.1f s, %.1f us each)\n",
                intervalUs, 100.0 * cpu / wall, wakeups, wall, wakeups > 0 ? cpu / static_cast<double>(wakeups) * 1e6 : 0.0);
    return 0;
}
