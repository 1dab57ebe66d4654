/*
 * Writes log lines to one shared descriptor by two separate paths. DunvikLog formats a line in
 * full and takes the mutex only to write it, while InitDlog takes the same mutex to change the
 * descriptor. LogSignalEnd can interrupt any of this, so it builds its line in a fixed stack
 * buffer, works out the date by arithmetic and writes without the mutex, which the interrupted
 * thread may already hold.
 */
#include "utils/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "utils/assist_func.h"

namespace {

// The sink: standard output until InitDlog opens a file. Written with write(2), so nothing is
// buffered in the process (the sink is unbuffered by construction).
int g_sinkFd = STDOUT_FILENO;
// Guards g_sinkFd and keeps a line in one piece even when WriteAll needs several writes.
std::mutex g_sinkMutex;

const char* LevelTag(DunvikLogLevel level) {
    switch (level) {
        case kLogInfo: return "\033[32mINFO\033[0m";
        case kLogDebug: return "DBUG";
        case kLogWarn: return "\033[33mWARN\033[0m";
        case kLogError: return "\033[31m ERR\033[0m";
    }
    // Reached only by a value outside the enum.
    return "DBUG";
}

void WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

int InitDlog(const char* path) {
    if (path == nullptr || *path == '\0') return -1;
    // The new file is opened before the old sink is given up, so a failure leaves logging as it
    // was.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    // Standard output is left open; only a file from an earlier call is closed. Under the lock, no
    // DunvikLog call can be writing to it.
    if (g_sinkFd != STDOUT_FILENO) close(g_sinkFd);
    g_sinkFd = fd;
    return 0;
}

const char* LogBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

std::string FormatLogLine(DunvikLogLevel level, const char* timeText, const char* file, int line,
                          const std::string& message) {
    std::string out;
    out.reserve(message.size() + 96);
    out += "\r[";
    out += LevelTag(level);
    out += "] [";
    out += timeText;
    out += "] ";
    out += message;
    out += "[";
    out += LogBaseName(file);
    out += ":";
    out += std::to_string(line);
    out += "]\r\n";
    return out;
}

void DunvikLog(DunvikLogLevel level, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass over a long message needs its own copy.
    va_copy(copy, args);
    char small[512];
    const int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string message;
    if (n < 0) {
        message = "(bad log format)";
    } else if (static_cast<size_t>(n) < sizeof(small)) {
        // n leaves out the NUL: 511 characters still fit the buffer, 512 do not.
        message.assign(small, static_cast<size_t>(n));
    } else {
        // One byte more for the NUL that vsnprintf writes, dropped again afterwards: 600
        // characters need 601, then the size returns to 600.
        message.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&message[0], message.size(), format, copy);
        message.resize(static_cast<size_t>(n));
    }
    va_end(copy);

    char timeText[25];
    long2str(GetDateTimeSec(), timeText);
    const std::string text = FormatLogLine(level, timeText, file, line, message);
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    WriteAll(g_sinkFd, text.data(), text.size());
}

namespace {

// Appends to a fixed buffer (the signal line's), cutting what does not fit.
struct SignalText {
    // Not NUL-terminated; len alone says how much is written.
    char buf[256];
    size_t len = 0;
    void Add(const char* s) {
        while (*s != '\0' && len < sizeof(buf)) buf[len++] = *s++;
    }
    void Number(long long v, int width = 0) {
        // Digits are collected from the last to the first and then written backwards: 7 with width
        // 2 is stored as '7', '0' and comes out as "07". 24 places hold any 64-bit number, and
        // width must not exceed them.
        char digits[24];
        int n = 0;
        const bool negative = v < 0;
        // Negated as unsigned, since the smallest long long has no positive counterpart.
        unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        while (n < width) digits[n++] = '0';
        if (negative && len < sizeof(buf)) buf[len++] = '-';
        while (n > 0 && len < sizeof(buf)) buf[len++] = digits[--n];
    }
};

// Fixed strings, because strsignal is not async-signal-safe.
const char* SignalName(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGABRT: return "SIGABRT";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        default: return "signal";
    }
}

}  // namespace

void LogSignalEnd(int sig, int from, const char* file, int line) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The UTC calendar date of the day count (days since 1970-01-01), without the C library.
    long long days = now.tv_sec / 86400, secs = now.tv_sec % 86400;
    // Moves day 0 to 0000-03-01. With years that start in March, the leap day is the last day of a
    // year. Example: 2024-02-29 is day 19782, here 739250.
    days += 719468;
    // An era is 400 years, or 146097 days; the adjustment rounds down for negative days. The
    // example gives era 5 and day 8765 within it.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    // Takes out the leap days before dividing by 365: (8765 - 6) / 365 is year 23 of the era, and
    // the next line gives day 365 of that year, counted from 0.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and each five of them take 153 days: day 365 gives month 11,
    // and the next line gives day 29.
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March year before, so they add one: 23 + 2000 + 1 is
    // 2024.
    const long long year = yoe + era * 400 + (month <= 2);

    SignalText t;
    t.Add("\r[");
    t.Add(LevelTag(kLogError));
    t.Add("] [");
    t.Number(year);
    t.Add("-");
    t.Number(month, 2);
    t.Add("-");
    t.Number(day, 2);
    t.Add("T");
    t.Number(secs / 3600, 2);
    t.Add(":");
    t.Number(secs / 60 % 60, 2);
    t.Add(":");
    t.Number(secs % 60, 2);
    t.Add(".000Z] Dunvik ends: signal ");
    t.Number(sig);
    t.Add(" (");
    t.Add(SignalName(sig));
    // Zero counts as a sender too; only a negative value means a fault.
    if (from >= 0) {
        t.Add(") from process ");
        t.Number(from);
    } else {
        t.Add(") raised by a fault of its own");
    }
    t.Add("[");
    t.Add(LogBaseName(file));
    t.Add(":");
    t.Number(line);
    t.Add("]\r\n");
    // No lock: a line being written by the thread that the signal interrupted may stand cut before it.
    WriteAll(g_sinkFd, t.buf, t.len);
}
