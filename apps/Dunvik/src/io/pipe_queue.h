// The queue of whole messages towards the OCPP client (/tmp/cpio_in). Every writer (the
// websocket service thread, the status messages, the test injector) only queues; one writer
// thread takes the oldest message and writes it as the pipe drains, so a message is never cut
// and never interleaved with another, and no producer ever waits for the OCPP client's reader.
// The producer that can wait (the websocket link, whose CSMS waits with TCP) holds back once the
// queue is backlogged, at half of either bound, and goes on when the writer has brought it down to
// a quarter of both: a burst of any length reaches the OCPP client whole and in order, however
// slowly it reads. The bounds themselves are the last guard for a reader that has stopped: when a
// new message does not fit, the oldest queued ones are dropped whole until it does. No I/O here.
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

    // True when the queue is backlogged; the caller is then told through `relieved` of the removal
    // that brings it down to a quarter of both bounds (once per true answer, at the latest).
    bool HoldBack();

    // Waits for the oldest message and removes it; *relieved (when given) is set when a producer
    // that held back may go on.
    std::string Pop(bool* relieved = nullptr);
    // Removes the oldest message if there is one.
    bool TryPop(std::string* out, bool* relieved = nullptr);

    size_t Size() const;
    size_t Bytes() const;

private:
    const size_t m_maxMessages;
    const size_t m_maxBytes;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_queue;
    size_t m_bytes = 0;
    bool m_held = false;  // a producer holds back until the queue is relieved

    // After a removal, under the lock: whether the producer that held back may go on.
    bool ReliefLocked();
};

// The bounds of the queue towards the OCPP client: a reader that pauses for seconds while large
// messages arrive loses nothing; one that stops reading costs at most this much memory.
constexpr size_t kPipeQueueMessages = 500;
constexpr size_t kPipeQueueBytes = 4 * kMaxMessageBytes;
