// Logging module, full form (secc): coloured level tags, a lock, rotating log files.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "debug_log.h"
#include "debug_log_state.h"

using debug_log_internal::kLineBuffer;
using debug_log_internal::LogState;
using debug_log_internal::State;

#define LOG_ESC "\x1b"
const char* const LOG_COLOR_CMD[8] = {
    LOG_ESC "[45;37m[ALWA]" LOG_ESC "[0m", LOG_ESC "[41;37m[ALRT]" LOG_ESC "[0m",
    LOG_ESC "[35m[CRIT]" LOG_ESC "[0m",    LOG_ESC "[31m[ERR ]" LOG_ESC "[0m",
    LOG_ESC "[33m[WARN]" LOG_ESC "[0m",    LOG_ESC "[32m[NOTI]" LOG_ESC "[0m",
    LOG_ESC "[36m[INFO]" LOG_ESC "[0m",    LOG_ESC "[37m[DBG ]" LOG_ESC "[0m",
};
#undef LOG_ESC

namespace {

// Length of the time stamp that follows the base name: "%y-%m-%d_%H:%M:%S".
constexpr size_t kStampLength = 17;

// True when `rest` is exactly a time stamp "yy-mm-dd_HH:MM:SS". Rotation counts and deletes only
// such names, so a foreign file that merely begins with the base name is never touched.
bool IsStamp(const char* rest) {
    static const char kPattern[] = "dd-dd-dd_dd:dd:dd";
    if (std::strlen(rest) != kStampLength) return false;
    for (size_t i = 0; i < kStampLength; ++i) {
        if (kPattern[i] == 'd') {
            if (rest[i] < '0' || rest[i] > '9') return false;
        } else if (rest[i] != kPattern[i]) {
            return false;
        }
    }
    return true;
}

// Opens base + local time for appending and makes it the log file. Caller holds the lock.
void OpenStampedLocked(LogState& state, const std::string& base) {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof(stamp), "%y-%m-%d_%H:%M:%S", &local);
    const std::string name = base + stamp;
    state.log_fp = std::fopen(name.c_str(), "a");
    if (state.log_fp == nullptr) {
        std::printf(" Can't create log file '%s'\n", base.c_str());
        return;
    }
    // Each line reaches the file as it is logged: a crash or a power loss must not take the last
    // lines with it, the ones that tell what happened.
    std::setvbuf(state.log_fp, nullptr, _IOLBF, 0);
    std::printf("Log file = %s\n", name.c_str());
}

// Deletes the oldest file of this log when more than log_file_count of them exist.
void DeleteOldestLocked(const LogState& state) {
    const size_t slash = state.file_name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : state.file_name.substr(0, slash));
    const std::string base = slash == std::string::npos ? state.file_name : state.file_name.substr(slash + 1);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        std::printf(" Can't read log folder '%s': %s\n", dir.c_str(), std::strerror(errno));
        return;
    }
    long count = 0;
    std::string oldest;
    struct timespec oldestTime{};
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(d);
        if (entry == nullptr) break;
        if (std::strncmp(entry->d_name, base.c_str(), base.size()) != 0) continue;
        if (!IsStamp(entry->d_name + base.size())) continue;
        const std::string path = dir + "/" + entry->d_name;
        struct stat st{};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++count;
        // Oldest status-change time; equal times (same second on coarse file systems) fall back
        // to the name, whose time stamp sorts in time order.
        const bool older = oldest.empty() || st.st_ctim.tv_sec < oldestTime.tv_sec ||
                           (st.st_ctim.tv_sec == oldestTime.tv_sec &&
                            (st.st_ctim.tv_nsec < oldestTime.tv_nsec ||
                             (st.st_ctim.tv_nsec == oldestTime.tv_nsec && path < oldest)));
        if (older) {
            oldest = path;
            oldestTime = st.st_ctim;
        }
    }
    const int readError = errno;
    closedir(d);
    if (readError != 0) {
        // A partial listing may miss the oldest file: nothing is deleted on its word.
        std::printf(" Can't read log folder '%s': %s\n", dir.c_str(), std::strerror(readError));
        return;
    }
    if (count > state.log_file_count && !oldest.empty()) unlink(oldest.c_str());
}

static_assert(sizeof(off_t) >= 8, "log positions need 64-bit file offsets (_FILE_OFFSET_BITS=64)");

// Caller holds the lock and has just written to log_fp. The position is a 64-bit off_t: on the
// 32-bit board a long ends at 2 GiB, where ftell fails and a log would never rotate again. A
// position that cannot be had at all (not a plain file) never rotates, as before.
void RotateIfFullLocked(LogState& state) {
    const off_t position = ftello(state.log_fp);
    if (position < 0 || position < state.log_file_size) return;
    DeleteOldestLocked(state);
    std::fclose(state.log_fp);
    state.log_fp = nullptr;
    OpenStampedLocked(state, state.file_name);
}

void WriteText(const char* text, size_t length) {
    LogState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.log_fp != nullptr) {
        std::fwrite(text, 1, length, state.log_fp);
        RotateIfFullLocked(state);
        return;
    }
    lock.unlock();
    // One call per line: the standard stream keeps each line whole.
    std::fwrite(text, 1, length, stdout);
}

// "<tag>HH:MM:SS.mmm:" into buf; returns its length.
size_t Prefix(char* buf, size_t size, int level) {
    char clock[16];
    int ms = 0;
    debug_log_internal::TimeOfDay(clock, sizeof(clock), &ms);
    const int tag = level < DBG_ALWAYS ? DBG_ALWAYS : (level > DBG_DEBUG ? DBG_DEBUG : level);
    const int n = std::snprintf(buf, size, "%s%s.%03d:", LOG_COLOR_CMD[tag], clock, ms);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

}  // namespace

namespace debug_log_internal {
void OpenLogOption(const char* value) { SetLogFile(value); }
}  // namespace debug_log_internal

void SetLogFile(const char* base) {
    if (base == nullptr) return;
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.file_name.empty()) state.file_name = base;
    if (state.log_fp != nullptr) {
        std::fclose(state.log_fp);
        state.log_fp = nullptr;
    }
    OpenStampedLocked(state, base);
}

bool HasLogFile() {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.log_fp != nullptr;
}

void LogToFile(const char* text) {
    if (text == nullptr) return;
    WriteText(text, std::strlen(text));
}

void DebugOut(const char* file, const char* function, int line, int level, const char* format, ...) {
    if (!debug_log_internal::Wanted(file, function, level) || format == nullptr) return;
    char buf[kLineBuffer];
    size_t used = line != 0 ? Prefix(buf, sizeof(buf), level) : 0;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf + used, sizeof(buf) - used, format, args);
    va_end(args);
    if (n > 0) used += static_cast<size_t>(n);
    if (used > sizeof(buf) - 1) used = sizeof(buf) - 1;  // cut at 1023 characters, unmarked
    buf[used] = '\0';
    WriteText(buf, used);
}

void DebugHexOut(const char* file, const char* function, int line, int level,
                 const unsigned char* data, int length) {
    if (!debug_log_internal::Wanted(file, function, level)) return;
    if (data == nullptr || length < 0) length = 0;
    const size_t size = 3 * static_cast<size_t>(length) + (file != nullptr ? std::strlen(file) : 0) +
                        (function != nullptr ? std::strlen(function) : 0) + 64;
    char* text = static_cast<char*>(std::malloc(size));
    if (text == nullptr) return;
    size_t used = line > 0 ? Prefix(text, size, level) : 0;
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < length; ++i) {
        text[used++] = kDigits[data[i] >> 4];
        text[used++] = kDigits[data[i] & 0x0F];
        text[used++] = ' ';
    }
    text[used] = '\0';
    WriteText(text, used);
    std::free(text);
}

void DebugAssertFail(const char* file, const char* function, int line, const char* expression) {
    DebugOut(file, function, line, DBG_ALERT, "==ASSERT ERROR==\n %s %d Expression :%s\n==ASSERT END==\n",
             file != nullptr ? file : "", line, expression != nullptr ? expression : "");
}
