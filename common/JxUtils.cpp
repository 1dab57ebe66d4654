// JxUtils: monotonic timers, uptime, time text and small buffer helpers.
#include "JxUtils.h"

#include <sys/sysinfo.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "station_path.h"

// ---- monotonic timers -------------------------------------------------------------------------

struct timeval jx_now_mono() {
    // CLOCK_MONOTONIC does not follow changes to the wall clock, so these values suit intervals
    // only and must not be compared with time().
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    struct timeval tv{};
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return tv;
}

void jx_timer_start(struct timeval* start) {
    if (start != nullptr) *start = jx_now_mono();
}

// Returns whole milliseconds since `start`, rounded down and held at 0x7FFFFFFF once the interval
// no longer fits an int, after about 24.8 days.
int jx_timer_elapse_ms(struct timeval start) {
    const struct timeval now = jx_now_mono();
    // A start "in the future" cannot happen on the monotonic clock with a start taken by
    // jx_timer_start; keep the old rule that it counts as expired.
    if (now.tv_sec < start.tv_sec) return 0x7FFFFFFF;
    long long sec = static_cast<long long>(now.tv_sec) - start.tv_sec;
    long long usec = static_cast<long long>(now.tv_usec) - start.tv_usec;
    // Borrows a second when the microseconds run negative: from 10.900000 to 12.100000 the
    // differences are 2 and -800000, which become 1 and 200000, so 1200 ms.
    if (usec < 0) {
        --sec;
        usec += 1000000;
    }
    const long long ms = sec * 1000 + usec / 1000;
    if (ms < 0) return 0x7FFFFFFF;  // same second, microseconds in the future
    return ms > INT_MAX ? 0x7FFFFFFF : static_cast<int>(ms);
}

// Uptime in whole seconds; a failed sysinfo call reads as 0.
int jx_get_uptime() {
    struct sysinfo info{};
    if (sysinfo(&info) != 0) return 0;
    return static_cast<int>(info.uptime);
}

// `start` must be an earlier jx_get_uptime value; the result is in seconds, not in milliseconds as
// with jx_timer_elapse_ms.
int jx_uptimer_elapse(int start) { return jx_get_uptime() - start; }

// ---- time-of-day text -------------------------------------------------------------------------

const char* GetLocalTimeString(const time_t* t) {
    // Per-thread buffer: callers on different threads never see each other's text.
    thread_local char text[15];
    // A null `t` means the current time. The returned text lasts until the next call on the same
    // thread, which overwrites it.
    const time_t when = t != nullptr ? *t : time(nullptr);
    struct tm local{};
    // The 14 digits and the NUL fill the buffer exactly, so a year of five digits makes strftime
    // return 0 and the text comes back empty.
    if (localtime_r(&when, &local) == nullptr || strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local) == 0) {
        text[0] = '\0';
    }
    return text;
}

// ---- buffers and addresses --------------------------------------------------------------------

int check_blank(const unsigned char* buf, int len) {
    // An empty or null buffer counts as blank, the same answer as for all zeros.
    if (len < 1 || buf == nullptr) return 1;
    for (int i = 0; i < len; ++i) {
        if (buf[i] != 0) return 0;
    }
    return 1;
}

// Reads bytes 8 to 15 of a 16-byte address and writes 6 bytes: an interface part 02 11 22 FF FE 33
// 44 55 gives 00 11 22 33 44 55.
void ExtractMacFromIPv6(const unsigned char* ip, unsigned char* mac) {
    if (ip == nullptr || mac == nullptr) return;
    mac[0] = static_cast<unsigned char>(ip[8] ^ 0x02);  // universal/local bit flipped back
    mac[1] = ip[9];
    mac[2] = ip[10];
    mac[3] = ip[13];  // ip[11], ip[12] are the FF FE filler of EUI-64, not checked
    mac[4] = ip[14];
    mac[5] = ip[15];
}

// ---- general helpers --------------------------------------------------------------------------

int jx_getenv_bool(const char* name, int def) {
    // Just the exact texts "1" and "0" decide; others, such as "true" or " 1", fall back to `def`.
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) return def;
    if (std::strcmp(value, "1") == 0) return 1;
    if (std::strcmp(value, "0") == 0) return 0;
    return def;
}

int jx_getenv_int(const char* name, int def) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    // `def` stands in for an unset or empty variable only. Text without a leading number reads as
    // 0, and "12abc" as 12.
    if (value == nullptr || *value == '\0') return def;
    return static_cast<int>(std::strtol(value, nullptr, 10));
}

void jx_get_local_time(struct tm* out) {
    if (out == nullptr) return;
    const time_t now = time(nullptr);
    localtime_r(&now, out);
}

void jx_trunc_time(struct tm* t) {
    if (t == nullptr) return;
    // Rounds to the nearest minute: 10:04:29 becomes 10:04:00 and 10:04:30 becomes 10:05:00.
    if (t->tm_sec > 29) ++t->tm_min;
    t->tm_sec = 0;
}

namespace {
// Compares instead of subtracting, since a - b can overflow an int.
int Compare(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }
}  // namespace

int jx_compare_time(const struct tm* a, const struct tm* b) {
    // Fields run from most to least significant, so the first difference decides; equal dates
    // leave the decision to jx_compare_time_without_date. Neither pointer may be null.
    const int fields[][2] = {{a->tm_year, b->tm_year}, {a->tm_mon, b->tm_mon}, {a->tm_mday, b->tm_mday}};
    for (const auto& f : fields) {
        if (const int c = Compare(f[0], f[1]); c != 0) return c;
    }
    return jx_compare_time_without_date(a, b);
}

int jx_compare_time_without_date(const struct tm* a, const struct tm* b) {
    const int fields[][2] = {{a->tm_hour, b->tm_hour}, {a->tm_min, b->tm_min}, {a->tm_sec, b->tm_sec}};
    for (const auto& f : fields) {
        if (const int c = Compare(f[0], f[1]); c != 0) return c;
    }
    return 0;
}

int jx_date_to_weekday(int year, int month, int day) {
    if (month == 1 || month == 2) {  // January and February are months 13 and 14 of the year before
        month += 12;
        --year;
    }
    // Zeller-style sum with 0 for Sunday. For 1 January 2024 the month is 13 and the year 2023: 1
    // + 1 + 26 + 8 + 2023 + 505 - 20 + 5 = 2549, and 2549 % 7 = 1, Monday.
    return (day + 1 + 2 * month + 3 * (month + 1) / 5 + year + year / 4 - year / 100 + year / 400) % 7;
}

time_t GetTimeStamp() { return time(nullptr); }

long GetDayMinute() {
    tzset();
    return static_cast<long>(time(nullptr) / 60) + timezone / 60;
}

int jx_mnt_exists(const char* path) {
    if (path == nullptr) return 0;
    FILE* mounts = std::fopen(StationPath("/proc/mounts").c_str(), "r");
    if (mounts == nullptr) return 0;
    char line[2000];
    int found = 0;
    while (!found && std::fgets(line, sizeof(line), mounts) != nullptr) {
        char device[1000];
        char point[1000];
        // The second field of a mounts line is the mount point. The match is exact, so "/mnt/"
        // does not find "/mnt". The width 999 leaves room for the NUL in both arrays.
        if (std::sscanf(line, "%999s %999s", device, point) == 2 && std::strcmp(point, path) == 0) found = 1;
    }
    std::fclose(mounts);
    return found;
}

char* jx_format_size(char* text, size_t textSize, uint64_t size) {
    if (text == nullptr || textSize == 0) return text;
    const double value = static_cast<double>(size);
    // Units are powers of 1024 and chosen before rounding, so 1048575 bytes print as "1024.0 KB",
    // not as "1.0 MB".
    if (size >= (uint64_t{1} << 30)) {
        std::snprintf(text, textSize, "%.1f GB", value / (1 << 30));
    } else if (size >= (uint64_t{1} << 20)) {
        std::snprintf(text, textSize, "%.1f MB", value / (1 << 20));
    } else if (size >= 1024) {
        std::snprintf(text, textSize, "%.1f KB", value / 1024);
    } else {
        std::snprintf(text, textSize, "%d bytes", static_cast<int>(size));
    }
    return text;
}

uint32_t jx_hash_bytes(const void* data, size_t len) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Multiply-by-33 hash that wraps at 32 bits. The single byte 97 gives 5381 * 33 + 97 = 177670;
    // null or empty data gives 5381.
    uint32_t hash = 5381;
    for (size_t i = 0; bytes != nullptr && i < len; ++i) hash = hash * 33 + bytes[i];
    return hash;
}

int jx_get_short_file_name(const char* path, char* out, size_t size) {
    if (path == nullptr || out == nullptr || size == 0) return -1;
    const char* slash = std::strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    std::snprintf(out, size, "%s", base);
    // The length is that of the text stored, after any cut to `size`; a path ending in '/' gives
    // an empty name and 0.
    return static_cast<int>(std::strlen(out));
}

const char* jx_get_file_suffix(const char* path) {
    if (path == nullptr) return "";
    // The dot is sought after the last slash only, so "a.d/file" has no suffix. The result points
    // into `path`, or to an empty literal.
    const char* slash = std::strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    const char* dot = std::strrchr(base, '.');
    return dot != nullptr ? dot + 1 : "";
}

uint8_t jx_xor_sum(const void* data, size_t len) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    uint8_t sum = 0;
    for (size_t i = 0; bytes != nullptr && i < len; ++i) sum = static_cast<uint8_t>(sum ^ bytes[i]);
    return sum;
}

uint8_t jx_check_sum(const void* data, size_t len) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    uint8_t sum = 0;
    // The sum keeps its low 8 bits: 0xFF + 0x02 gives 0x01.
    for (size_t i = 0; bytes != nullptr && i < len; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

void jx_mem_dump(const void* data, size_t len) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Goes to standard output with no line break at the end.
    for (size_t i = 0; bytes != nullptr && i < len; ++i) std::printf("%02x ", bytes[i]);
}

char* jx_string_trim_right(char* text) {
    if (text == nullptr) return text;
    size_t len = std::strlen(text);
    while (len > 0 && std::isspace(static_cast<unsigned char>(text[len - 1]))) text[--len] = '\0';
    return text;
}

char* jx_string_trim_left(char* text) {
    if (text == nullptr) return text;
    size_t skip = 0;
    while (text[skip] != '\0' && std::isspace(static_cast<unsigned char>(text[skip]))) ++skip;
    // The regions overlap, hence memmove, and the + 1 carries the NUL along. The text keeps its
    // start address, so a caller that allocated it can still free the returned pointer.
    if (skip > 0) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
    return text;
}

// The right end goes first, which leaves fewer bytes for the left trim to move.
char* jx_string_trim(char* text) { return jx_string_trim_left(jx_string_trim_right(text)); }

double IntToDouble(int n) { return static_cast<double>(n); }

unsigned int HexToInt(const char* text) {
    if (text == nullptr) return 0;
    unsigned int value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        unsigned int digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned int>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned int>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned int>(c - 'a' + 10);
        } else {
            // One foreign character voids the whole text, so "0x1F" gives 0 because of the 'x',
            // the same result as for "0".
            return 0;
        }
        // Beyond eight significant digits the upper ones are shifted out and the low 32 bits
        // remain.
        value = value * 16 + digit;
    }
    return value;
}

const char* GetStringByIdxRAW(int idx, const char* table, int totalSize, int perSize) {
    // The whole entry must lie inside the table: with totalSize 30 and perSize 10, index 2 ends at
    // 30 and passes, while index 3 would end at 40.
    if (table == nullptr || idx < 0 || perSize <= 0 || static_cast<long>(idx + 1) * perSize > totalSize) {
        return "Invalid value";
    }
    // Points into `table` without copying, so the text is only valid as long as the table is.
    return table + static_cast<long>(idx) * perSize;
}
