/*
 * Keeps the queue, its byte charge and the held status under one mutex: a push adds a message's
 * charge, a pop or an eviction takes it off again. Holding does not block Pop, so the consumer
 * must wait for Release itself if the status is to come first.
 */
#include "io/pipe_queue.h"

#include <utility>

// Stops at an empty queue even if the charge still does not fit, so the new message is queued
// anyway. With a bound of 200, two 36-byte messages charge 100 each, and a third evicts one.
void PipeQueue::MakeRoom(size_t charge, Pushed* pushed) {
    while (!m_queue.empty() && m_bytes + charge > m_maxBytes) {
        ++pushed->messages;
        pushed->bytes += m_queue.front().size();
        m_bytes -= Charge(m_queue.front());
        m_queue.pop_front();
    }
}

PipeQueue::Pushed PipeQueue::Push(std::string message, Kind kind) {
    Pushed pushed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pushed.held = m_held;
        if (m_held && kind == Kind::kStatus) {
            if (!m_heldStatus.empty()) {
                pushed.statusReplaced = true;
                // The outdated status gives its charge back first, so that it cannot push queued
                // messages out.
                m_bytes -= Charge(m_heldStatus);
            }
            MakeRoom(Charge(message), &pushed);
            m_bytes += Charge(message);
            m_heldStatus = std::move(message);
            return pushed;  // nothing to pop before Release
        }
        MakeRoom(Charge(message), &pushed);
        m_bytes += Charge(message);
        m_queue.push_back(std::move(message));
    }
    m_cv.notify_one();
    return pushed;
}

size_t PipeQueue::Release() {
    size_t waiting;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        // m_bytes stays as it is: Push has already charged the held status.
        if (!m_heldStatus.empty()) m_queue.push_front(std::move(m_heldStatus));
        m_heldStatus.clear();
        waiting = m_queue.size();
    }
    m_cv.notify_one();
    return waiting;
}

std::string PipeQueue::Pop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return !m_queue.empty(); });
    std::string out = std::move(m_queue.front());
    m_queue.pop_front();
    // The charge is taken from the moved-out string, as the moved-from entry no longer has a
    // reliable length.
    m_bytes -= Charge(out);
    return out;
}

bool PipeQueue::TryPop(std::string* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty()) return false;
    *out = std::move(m_queue.front());
    m_queue.pop_front();
    m_bytes -= Charge(*out);
    return true;
}

size_t PipeQueue::Size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

size_t PipeQueue::Bytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}
