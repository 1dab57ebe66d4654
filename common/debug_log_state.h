// Internal: the module state and filter shared by both logging forms. Not a public header.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace debug_log_internal {

// One traced name (-DF / -Df). New names go to the head; a name is on the list at most once.
struct TraceNode {
    std::string name;
    TraceNode* next;
};

constexpr size_t kLineBuffer = 1024;  // a finished line is at most 1023 characters

// One instance per process. The trace lists and the limits are written only while
// DebugInitFromArgs runs (before any thread starts) and only read afterwards. The threshold is
// atomic so that a late reader never sees a torn value. log_fp and the rotation state of the
// full form are guarded by `mutex`.
struct LogState {
    std::atomic<int> level{6};
    std::atomic<bool> show_errors{false};  // DebugShowErrors
    TraceNode* files = nullptr;
    TraceNode* functions = nullptr;
    FILE* log_fp = nullptr;
    std::string file_name;   // full form: the log base path (first -DL / SetLogFile)
    int64_t log_file_size = 1048576;  // bytes; 64 bits whatever the width of long
    long log_file_count = 5;
    std::mutex mutex;
};

LogState& State();

// The filter: traced function, else traced file, else level not above the threshold.
bool Wanted(const char* file, const char* function, int level);

// Form-specific handling of -DL (the full form stores a base path and opens a time-stamped file;
// the older form opens the value itself).
void OpenLogOption(const char* value);

// "HH:MM:SS" of the local time of day and the milliseconds of the current second (wall clock:
// log time stamps name the time of day for a reader).
void TimeOfDay(char* text, size_t size, int* milliseconds);

}  // namespace debug_log_internal
