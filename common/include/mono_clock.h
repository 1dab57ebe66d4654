// Monotonic time for every elapsed-time measurement and time-out of the station.
//
// Rule for all code of the station: waits, time-outs, deadlines and durations are measured on
// CLOCK_MONOTONIC, never on the wall clock. The wall clock may be set at any moment (NTP, OCPP
// time sync, the operator); a monotonic clock never jumps, so a running time-out is neither
// expired early nor stretched. The wall clock is only for texts that name the time of day
// (log time stamps, GetLocalTimeString).
//
// Code that must be tested without sleeping takes a `const station::Clock&` (injected) and uses
// station::MonoClock in production and station::ManualClock in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace station {

// Clock interface: milliseconds on a monotonic time line with an arbitrary origin.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t NowMs() const = 0;
};

// The real monotonic clock (CLOCK_MONOTONIC).
class MonoClock final : public Clock {
public:
    int64_t NowMs() const override { return MonoNowMs(); }

    static int64_t MonoNowMs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    static int64_t MonoNowUs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    // One shared instance for code that takes a Clock& and has no better one to hand. Never
    // destroyed: threads that still run while the process exits may read it.
    static const MonoClock& Instance() {
        static const MonoClock* const clock = new MonoClock;
        return *clock;
    }
};

// A clock that moves only when told to; for tests of time-outs. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t startMs = 0) : m_nowMs(startMs) {}
    int64_t NowMs() const override { return m_nowMs.load(); }
    void AdvanceMs(int64_t ms) { m_nowMs.fetch_add(ms); }
    void SetMs(int64_t ms) { m_nowMs.store(ms); }

private:
    std::atomic<int64_t> m_nowMs;
};

// A deadline on a Clock: Start(limit) arms it, Expired() tells whether the limit has passed.
// Not armed means not expired.
class MonoDeadline {
public:
    explicit MonoDeadline(const Clock& clock = MonoClock::Instance()) : m_clock(&clock) {}

    void Start(int64_t limitMs) {
        m_startMs = m_clock->NowMs();
        m_limitMs = limitMs;
        m_armed = true;
    }
    void Stop() { m_armed = false; }
    bool Armed() const { return m_armed; }
    int64_t ElapsedMs() const { return m_armed ? m_clock->NowMs() - m_startMs : 0; }
    bool Expired() const { return m_armed && ElapsedMs() >= m_limitMs; }
    // Milliseconds left, 0 once expired (and when not armed).
    int64_t RemainingMs() const {
        if (!m_armed) return 0;
        const int64_t left = m_limitMs - ElapsedMs();
        return left > 0 ? left : 0;
    }

private:
    const Clock* m_clock;
    int64_t m_startMs = 0;
    int64_t m_limitMs = 0;
    bool m_armed = false;
};

}  // namespace station
