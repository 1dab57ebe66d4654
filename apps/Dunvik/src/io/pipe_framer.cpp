/*
 * Cuts the byte stream into messages with a small state machine whose state outlives each call.
 * Feed picks a kind at the first byte that is not blank, then gathers plain text or counts
 * brackets until the depth is back at zero. A sink gets a reference to the framer's own buffer and
 * runs before Reset, so it must not call back into the framer.
 */
#include "io/pipe_framer.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool Opens(char c) { return c == '[' || c == '{'; }

}  // namespace

void PipeFramer::Reset() {
    m_kind = Kind::kNone;
    m_text.clear();
    m_size = 0;
    m_skipping = false;
    m_depth = 0;
    m_inString = false;
    m_escape = false;
}

void PipeFramer::EndText(const Sink& out) {
    // A text ends before the blanks that follow it.
    size_t end = m_text.size();
    while (end > 0 && Blank(m_text[end - 1])) --end;
    m_text.resize(end);
    if (!m_text.empty()) out(m_text);
    Reset();
}

void PipeFramer::Feed(const char* data, size_t len, const Sink& out, const DropSink& dropped) {
    size_t i = 0;
    while (i < len) {
        if (m_kind == Kind::kNone) {
            const char c = data[i];
            if (Blank(c)) {
                ++i;
                continue;
            }
            m_kind = Opens(c) ? Kind::kJson : Kind::kText;
        }
        if (m_kind == Kind::kText) {
            size_t end = i;
            while (end < len && !Opens(data[end])) ++end;
            m_text.append(data + i, end - i);
            i = end;
            // EndText resets the kind, so the next turn of the loop looks at this bracket afresh:
            // "GetConnectStatus[2]" gives two messages, the query and then "[2]".
            if (i < len) EndText(out);  // a JSON text starts here
            continue;
        }
        // JSON: scan to the close that matches the first open.
        size_t j = i;
        bool whole = false;
        for (; j < len; ++j) {
            const char c = data[j];
            // Brackets inside a string do not count: in {"a":"}"} the depth stays 1 at the inner
            // brace and reaches 0 at the last byte. The string and escape flags are members
            // because a read may end between a backslash and the character it escapes.
            if (m_inString) {
                if (m_escape) {
                    m_escape = false;
                } else if (c == '\\') {
                    m_escape = true;
                } else if (c == '"') {
                    m_inString = false;
                }
            } else if (c == '"') {
                m_inString = true;
            } else if (Opens(c)) {
                ++m_depth;
            } else if (c == ']' || c == '}') {
                if (--m_depth == 0) {
                    ++j;
                    whole = true;
                    break;
                }
            }
        }
        const size_t n = j - i;
        m_size += n;
        // A text of exactly m_max bytes still passes. Beyond that the swap gives the buffer's
        // memory back, which clear() need not do, while m_size counts on so that the drop can
        // report the full length.
        if (!m_skipping && m_size > m_max) {
            m_skipping = true;
            std::string().swap(m_text);
        }
        if (!m_skipping) m_text.append(data + i, n);
        i = j;
        if (whole) {
            if (m_skipping) {
                dropped(m_size);
            } else {
                out(m_text);
            }
            Reset();
        }
    }
    // The end of a read ends a text that is not JSON.
    if (m_kind == Kind::kText) EndText(out);
}

void PipeFramer::Flush(const Sink& out, const DropSink& dropped) {
    if (m_kind == Kind::kNone) return;
    if (m_skipping) {
        dropped(m_size);
    } else if (!m_text.empty()) {
        out(m_text);
    }
    Reset();
}
