// The queue of whole messages towards the OCPP client (/tmp/cpio_in). Every writer (the
// websocket service thread, the status messages, the test injector) only queues; one writer
// thread takes the oldest message and writes it as the pipe drains, so a message is never cut
// and never interleaved with another, and no producer ever waits for the OCPP client's reader.
// The link to the CSMS reads on at all times (its pings and pongs go on however slowly the OCPP
// client reads): this queue holds what the OCPP client has not read yet, bounded by the memory it
// takes. Each message is charged its length and the bookkeeping of one queue entry. When a new
// message does not fit, the oldest queued ones are dropped whole until it does. No I/O here.
//
// Before the OCPP client has opened the pipe for the first time the queue is held: messages
// gather as always, but the link's status message is kept apart and only the newest one (an
// older one no longer says how the link stands). Release, when the pipe is open, puts that status
// before everything held, so that the OCPP client first learns how the link stands, then gets
// what the CSMS sent meanwhile, in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "io/pipe_framer.h"

class PipeQueue {
public:
    // What one queued message costs beyond its bytes: the entry and the heap block's header and
    // rounding (a 120-byte message takes about 180 bytes).
    static constexpr size_t kEntryBytes = 64;

    // A queue that holds at most `maxBytes` in all, charged as above (at least one message of the
    // longest size).
    // `held`: the queue is held until Release.
    explicit PipeQueue(size_t maxBytes, bool held = false) : m_maxBytes(maxBytes), m_held(held) {}

    enum class Kind {
        kMessage,  // from the CSMS (or the injector)
        kStatus,   // the link's status message
    };
    struct Pushed {
        bool held = false;            // it waits for Release
        bool statusReplaced = false;  // a held status message, out of date now, was dropped for it
        size_t messages = 0;          // dropped to make room (oldest first)
        size_t bytes = 0;             // their lengths
    };
    // Appends one message (a held status message takes the place of the one held before).
    Pushed Push(std::string message, Kind kind = Kind::kMessage);

    // Ends the holding: the held status message (if any) goes before every held message. Returns
    // how many messages wait then, the status included.
    size_t Release();

    // Waits for the oldest message and removes it.
    std::string Pop();
    // Removes the oldest message if there is one.
    bool TryPop(std::string* out);

    size_t Size() const;
    // The charge of what is queued (at most the bound).
    size_t Bytes() const;

private:
    static size_t Charge(const std::string& m) { return m.size() + kEntryBytes; }
    // Drops the oldest queued messages until `charge` more fits the bound (under the mutex).
    void MakeRoom(size_t charge, Pushed* pushed);

    const size_t m_maxBytes;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_queue;
    size_t m_bytes = 0;           // the charge of the queue and of the held status message
    bool m_held;
    std::string m_heldStatus;     // while held: the newest status message, or ""
};

// The bound of the queue towards the OCPP client: two minutes of a busy CSMS (some 45,000 messages
// of the usual size) while the OCPP client does not read, or seven of the longest messages.
constexpr size_t kPipeQueueBytes = 8 * 1024 * 1024;
static_assert(kPipeQueueBytes >= 7 * (kMaxMessageBytes + PipeQueue::kEntryBytes), "several longest messages must fit");
