// Logging module, older form (network, Rostell): "time.ms file:function:line:" prefix, no lock,
// one log file without rotation, every message flushed at once. It has no lock of its own: its
// users log from one thread at a time (network applies one configuration call at a time, Rostell
// has one thread) but for a rare line of another (a stop signal, a background command past its
// deadline), and each message is built in the caller's buffer and written with one fwrite, which
// stdio keeps whole.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "debug_log.h"
#include "debug_log_state.h"

using debug_log_internal::kLineBuffer;
using debug_log_internal::LogState;
using debug_log_internal::State;

// The tags are part of the shared interface; the older form writes none of them.
#define LOG_ESC "\x1b"
const char* const LOG_COLOR_CMD[8] = {
    LOG_ESC "[45;37m[ALWA]" LOG_ESC "[0m", LOG_ESC "[41;37m[ALRT]" LOG_ESC "[0m",
    LOG_ESC "[35m[CRIT]" LOG_ESC "[0m",    LOG_ESC "[31m[ERR ]" LOG_ESC "[0m",
    LOG_ESC "[33m[WARN]" LOG_ESC "[0m",    LOG_ESC "[32m[NOTI]" LOG_ESC "[0m",
    LOG_ESC "[36m[INFO]" LOG_ESC "[0m",    LOG_ESC "[37m[DBG ]" LOG_ESC "[0m",
};
#undef LOG_ESC

namespace {

void WriteText(const char* text, size_t length) {
    FILE* out = State().log_fp != nullptr ? State().log_fp : stdout;
    std::fwrite(text, 1, length, out);
    std::fflush(out);
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

namespace debug_log_internal {
void OpenLogOption(const char* value) {
    FILE* file = std::fopen(value, "a");
    if (file == nullptr) {
        std::printf(" Can't open log file '%s'\n", value);
        return;
    }
    if (State().log_fp != nullptr) std::fclose(State().log_fp);
    State().log_fp = file;
}
}  // namespace debug_log_internal

void DebugOut(const char* file, const char* function, int line, int level, const char* format, ...) {
    if (!debug_log_internal::Wanted(file, function, level) || format == nullptr) return;
    char buf[kLineBuffer];
    size_t used = 0;
    if (line != 0) {
        char clock[16];
        int ms = 0;
        debug_log_internal::TimeOfDay(clock, sizeof(clock), &ms);
        const int n = std::snprintf(buf, sizeof(buf), "%s.%d %s:%s:%d:", clock, ms, OrEmpty(file),
                                    OrEmpty(function), line);
        if (n > 0) used = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1;
    }
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf + used, sizeof(buf) - used, format, args);
    va_end(args);
    if (n > 0) used += static_cast<size_t>(n);
    if (used > sizeof(buf) - 1) used = sizeof(buf) - 1;
    buf[used] = '\0';
    WriteText(buf, used);
}

void DebugHexOut(const char* file, const char* function, int line, int level,
                 const unsigned char* data, int length) {
    if (!debug_log_internal::Wanted(file, function, level)) return;
    if (data == nullptr || length < 0) length = 0;
    const size_t size = 3 * static_cast<size_t>(length) + std::strlen(OrEmpty(file)) +
                        std::strlen(OrEmpty(function)) + 64;
    char* text = static_cast<char*>(std::malloc(size));
    if (text == nullptr) return;
    size_t used = 0;
    if (line > 0) {
        const int n = std::snprintf(text, size, "%20s:%20s:%4d:", OrEmpty(file), OrEmpty(function), line);
        if (n > 0) used = static_cast<size_t>(n);
    }
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < length; ++i) {
        text[used++] = kDigits[data[i] >> 4];
        text[used++] = kDigits[data[i] & 0x0F];
        text[used++] = ' ';
    }
    text[used++] = '\n';
    text[used] = '\0';
    WriteText(text, used);
    std::free(text);
}

void DebugAssertFail(const char* file, const char* function, int line, const char* expression) {
    DebugOut(file, function, line, DBG_ERR, "==ASSERT ERROR==\n Expression :%s\n", OrEmpty(expression));
}
