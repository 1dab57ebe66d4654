// A gate in an adapter's turn, for tests that hold the adapter thread back the way a busy
// processor (or a serial adapter's receive wait) does: the pilot moves, the debounced state does not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace e2e {

class TurnGate {
public:
    // Called by the adapter thread before its reading: waits there while the gate is held.
    void Pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_parked = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_open; });
        m_parked = false;
    }
    // Holds the next turn back: true once the adapter thread stands at the gate (within limitMs).
    bool Hold(int limitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_open = false;
        return m_cv.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return m_parked; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = true;
    bool m_parked = false;
};

}  // namespace e2e
