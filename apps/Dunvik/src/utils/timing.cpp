#include "utils/timing.h"

#include <algorithm>
#include <ctime>

DunvikTimings g_timings;

void ScaleTimings(int divisor) {
    if (divisor <= 1) return;
    g_timings.reconnectMs /= divisor;
    g_timings.errorPauseMs /= divisor;
    g_timings.sendPauseMs /= divisor;
    g_timings.pipeWaitMs /= divisor;
    g_timings.testerPollMs /= divisor;
    g_timings.stepMs /= divisor;
    g_timings.pingHangupSlackMs /= divisor;
    // Not below kMinConnectDeadlineMs: a TCP, TLS and websocket handshake on a loaded machine takes
    // its time whatever the clock of the test.
    g_timings.connectDeadlineMs = std::max(g_timings.connectDeadlineMs / divisor, kMinConnectDeadlineMs);
}

void SleepMs(int64_t ms) {
    if (ms <= 0) return;
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) != 0) {
    }
}
