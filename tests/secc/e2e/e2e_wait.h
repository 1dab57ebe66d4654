// The wait of the whole-session and adapter tests: polls a condition on the monotonic clock.
#pragma once

#include <chrono>
#include <thread>

#include "mono_clock.h"

namespace e2e {

// True as soon as `pred` holds; false once `ms` have passed without it. Checked every `stepMs`:
// 2 ms by default, short against the adapters' and sessions' own turns of 10 ms and more; longer
// where each check reads a program's output.
template <class Pred>
bool WaitFor(Pred pred, int ms = 3000, int stepMs = 2) {
    station::MonoDeadline deadline;
    deadline.Start(ms);
    while (!pred()) {
        if (deadline.Expired()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

}  // namespace e2e
