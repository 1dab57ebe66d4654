// The queue of whole messages towards the OCPP client (/tmp/cpio_in). Every writer (the
// websocket service thread, the status messages, the test injector) only queues; one writer
// thread takes the oldest message and writes it as the pipe drains, so a message is never cut
// and never interleaved with another, and no producer ever waits for the OCPP client's reader.
// The queue is bounded in messages and bytes: when a new message does not fit, the oldest
// queued ones are dropped whole until it does. No I/O here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "io/pipe_framer.h"

class PipeQueue {
public:
    // A queue that holds at most `maxMessages` messages and `maxBytes` bytes in all
    // (`maxBytes` is at least one message of the longest size).
    PipeQueue(size_t maxMessages, size_t maxBytes) : m_maxMessages(maxMessages), m_maxBytes(maxBytes) {}

    struct Dropped {
        size_t messages = 0;
        size_t bytes = 0;
    };
    // Appends one message; returns what was dropped to make room (oldest first).
    Dropped Push(std::string message);

    // Waits for the oldest message and removes it.
    std::string Pop();
    // Removes the oldest message if there is one.
    bool TryPop(std::string* out);

    size_t Size() const;
    size_t Bytes() const;

private:
    const size_t m_maxMessages;
    const size_t m_maxBytes;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_queue;
    size_t m_bytes = 0;
};

// The bounds of the queue towards the OCPP client: a reader that pauses for seconds while large
// messages arrive loses nothing; one that stops reading costs at most this much memory.
constexpr size_t kPipeQueueMessages = 500;
constexpr size_t kPipeQueueBytes = 4 * kMaxMessageBytes;
