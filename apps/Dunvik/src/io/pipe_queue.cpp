#include "io/pipe_queue.h"

#include <utility>

PipeQueue::Dropped PipeQueue::Push(std::string message) {
    Dropped dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_queue.empty() && m_bytes + Charge(message) > m_maxBytes) {
            ++dropped.messages;
            dropped.bytes += m_queue.front().size();
            m_bytes -= Charge(m_queue.front());
            m_queue.pop_front();
        }
        m_bytes += Charge(message);
        m_queue.push_back(std::move(message));
    }
    m_cv.notify_one();
    return dropped;
}

std::string PipeQueue::Pop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return !m_queue.empty(); });
    std::string out = std::move(m_queue.front());
    m_queue.pop_front();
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
