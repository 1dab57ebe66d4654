#include "io/pipe_queue.h"

#include <utility>

PipeQueue::Dropped PipeQueue::Push(std::string message) {
    Dropped dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_queue.empty() &&
               (m_queue.size() + 1 > m_maxMessages || m_bytes + message.size() > m_maxBytes)) {
            ++dropped.messages;
            dropped.bytes += m_queue.front().size();
            m_bytes -= m_queue.front().size();
            m_queue.pop_front();
        }
        m_bytes += message.size();
        m_queue.push_back(std::move(message));
    }
    m_cv.notify_one();
    return dropped;
}

bool PipeQueue::HoldBack() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.size() * 2 >= m_maxMessages || m_bytes * 2 >= m_maxBytes) m_held = true;
    return m_held;
}

bool PipeQueue::ReliefLocked() {
    if (!m_held || m_queue.size() * 4 > m_maxMessages || m_bytes * 4 > m_maxBytes) return false;
    m_held = false;
    return true;
}

std::string PipeQueue::Pop(bool* relieved) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return !m_queue.empty(); });
    std::string out = std::move(m_queue.front());
    m_queue.pop_front();
    m_bytes -= out.size();
    const bool relief = ReliefLocked();
    if (relieved != nullptr) *relieved = relief;
    return out;
}

bool PipeQueue::TryPop(std::string* out, bool* relieved) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty()) return false;
    *out = std::move(m_queue.front());
    m_queue.pop_front();
    m_bytes -= out->size();
    const bool relief = ReliefLocked();
    if (relieved != nullptr) *relieved = relief;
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
