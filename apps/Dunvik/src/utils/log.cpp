#include "utils/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "utils/assist_func.h"

namespace {

// The sink: standard output until InitDlog opens a file. Written with write(2), so nothing is
// buffered in the process (the sink is unbuffered by construction).
int g_sinkFd = STDOUT_FILENO;
std::mutex g_sinkMutex;

const char* LevelTag(DunvikLogLevel level) {
    switch (level) {
        case kLogInfo: return "\033[32mINFO\033[0m";
        case kLogDebug: return "DBUG";
        case kLogWarn: return "\033[33mWARN\033[0m";
        case kLogError: return "\033[31m ERR\033[0m";
    }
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
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(g_sinkMutex);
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
    va_copy(copy, args);
    char small[512];
    const int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string message;
    if (n < 0) {
        message = "(bad log format)";
    } else if (static_cast<size_t>(n) < sizeof(small)) {
        message.assign(small, static_cast<size_t>(n));
    } else {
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
