// Framing of the byte stream from the OCPP client (/tmp/cpio_out) into whole messages. The pipe
// carries raw bytes without separators and a read may end anywhere, so the framer keeps the
// unfinished tail of a read and completes it with the next one:
//   - a JSON text (from "[" or "{" to its matching close, strings and escapes respected) is one
//     message however many reads it spans, and one read may hold many;
//   - any other text (the "GetConnectStatus" query) runs to the next "[" or "{" or to the end of
//     the read;
//   - blanks between messages are dropped.
// A JSON text longer than the bound is dropped whole (its bytes are skipped as they come); the
// caller is told its size once it has ended. The OCPP client writes each message with one write,
// so a text still unfinished when the pipe has gone quiet will not be finished (a broken one): the
// reader then ends it with Flush, so that it cannot swallow the messages after it. No I/O here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Longest message carried in either direction. OCPP messages with diagnostics, a full local
// authorization list (SendLocalList with thousands of idTags) or a large DataTransfer get large;
// anything longer is refused and dropped with a log line.
constexpr size_t kMaxMessageBytes = 1024 * 1024;

class PipeFramer {
public:
    using Sink = std::function<void(const std::string& message)>;
    using DropSink = std::function<void(size_t size)>;

    explicit PipeFramer(size_t maxMessage = kMaxMessageBytes) : m_max(maxMessage) {}

    // Takes the bytes of one read: each whole message goes to `out` in order; each message
    // dropped for its size to `dropped`. An unfinished JSON text is kept for the next read.
    void Feed(const char* data, size_t len, const Sink& out, const DropSink& dropped);

    // An unfinished message is kept (or being skipped).
    bool Unfinished() const { return m_kind != Kind::kNone; }
    // Ends the unfinished message as it stands: to `out`, or to `dropped` when it is too long.
    void Flush(const Sink& out, const DropSink& dropped);

private:
    enum class Kind { kNone, kJson, kText };
    void Reset();
    void EndText(const Sink& out);

    size_t m_max;
    Kind m_kind = Kind::kNone;
    std::string m_text;    // the message so far
    size_t m_size = 0;     // its length, also while it is skipped
    bool m_skipping = false;
    int m_depth = 0;
    bool m_inString = false;
    bool m_escape = false;
};
