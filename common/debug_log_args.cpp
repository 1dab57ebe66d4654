// Logging options and the message filter, shared by both logging forms. Built once into each
// log library; DEBUG_LOG_FULL_FORM selects which options are known.
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "debug_log.h"
#include "debug_log_state.h"

namespace debug_log_internal {

LogState& State() {
    static LogState state;
    return state;
}

namespace {

bool OnList(const TraceNode* list, const char* name) {
    if (name == nullptr) return false;
    for (const TraceNode* node = list; node != nullptr; node = node->next) {
        if (node->name == name) return true;
    }
    return false;
}

void AddTrace(TraceNode** list, const char* name) {
    if (OnList(*list, name)) return;
    // A node that cannot be allocated is simply not traced; the confirmation is printed anyway.
    TraceNode* node = new (std::nothrow) TraceNode{name, *list};
    if (node != nullptr) *list = node;
}

long ParseNumber(const char* text) { return std::strtol(text, nullptr, 10); }

// A decimal number as a whole: an optional sign, then only digits, within the range of int.
bool IsNumber(const char* text) {
    if (text == nullptr) return false;
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return false;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    errno = 0;
    const long n = std::strtol(text, nullptr, 10);
    return errno == 0 && n >= INT_MIN && n <= INT_MAX;
}

bool TakesNumber(const char* option) {
    if (std::strcmp(option, "-Dl") == 0) return true;
#if DEBUG_LOG_FULL_FORM
    if (std::strcmp(option, "-DC") == 0 || std::strcmp(option, "-DS") == 0) return true;
#endif
    return false;
}

bool TakesValue(const char* option) {
    return TakesNumber(option) || std::strcmp(option, "-DF") == 0 ||
           std::strcmp(option, "-Df") == 0 || std::strcmp(option, "-DL") == 0;
}

}  // namespace

bool Wanted(const char* file, const char* function, int level) {
    LogState& state = State();
    if (state.functions != nullptr && OnList(state.functions, function)) return true;
    if (state.files != nullptr && OnList(state.files, file)) return true;
    return level <= state.level.load(std::memory_order_relaxed) ||
           (level == DBG_ERR && state.show_errors.load(std::memory_order_relaxed));
}

void TimeOfDay(char* text, size_t size, int* milliseconds) {
    struct timeval now{};
    gettimeofday(&now, nullptr);
    struct tm local{};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    if (strftime(text, size, "%T", &local) == 0 && size > 0) text[0] = '\0';
    *milliseconds = static_cast<int>(now.tv_usec / 1000);
}

}  // namespace debug_log_internal

bool DebugCheckArgs(int argc, char** argv, const char** option, const char** value) {
    using namespace debug_log_internal;
    // The same walk as DebugInitFromArgs: an option word and its value are taken together.
    for (int i = 1; argv != nullptr && i + 1 < argc; ++i) {
        if (argv[i] == nullptr || argv[i + 1] == nullptr || !TakesValue(argv[i])) continue;
        if (TakesNumber(argv[i]) && !IsNumber(argv[i + 1])) {
            if (option != nullptr) *option = argv[i];
            if (value != nullptr) *value = argv[i + 1];
            return false;
        }
        ++i;
    }
    return true;
}

std::vector<char*> DebugProgramArgs(int argc, char** argv) {
    using namespace debug_log_internal;
    std::vector<char*> out;
    if (argv != nullptr && argc > 0) out.push_back(argv[0]);
    // The same walk as DebugInitFromArgs.
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        if (i + 1 >= argc || argv[i + 1] == nullptr || !TakesValue(argv[i])) {
            out.push_back(argv[i]);
            continue;
        }
        if (std::strcmp(argv[i], "-DL") == 0 && argv[i + 1][0] == '-') continue;  // refused there
        ++i;
    }
    out.push_back(nullptr);
    return out;
}

bool DebugIsOptionWord(const char* word) {
    return word != nullptr && debug_log_internal::TakesValue(word);
}

void DebugShowErrors(bool on) { debug_log_internal::State().show_errors.store(on); }

void DebugInitFromArgs(int argc, char** argv) {
    using namespace debug_log_internal;
    LogState& state = State();
    for (int i = 1; argv != nullptr && i + 1 < argc; ++i) {
        const char* option = argv[i];
        const char* value = argv[i + 1];
        if (option == nullptr || value == nullptr) continue;
        if (std::strcmp(option, "-DF") == 0) {
            AddTrace(&state.files, value);
            std::printf("Trace file %s\n", value);
        } else if (std::strcmp(option, "-Df") == 0) {
            AddTrace(&state.functions, value);
            std::printf("Trace function %s\n", value);
        } else if (std::strcmp(option, "-Dl") == 0) {
            const long level = ParseNumber(value);
            state.level.store(level > DBG_DEBUG ? DBG_DEBUG : static_cast<int>(level));
            std::printf("Trace level %d\n", static_cast<int>(level));
        } else if (std::strcmp(option, "-DL") == 0) {
            if (value[0] == '-') {
                // An option is never a log path: the word is left to be read as an option.
                std::printf("Option -DL %s: an option is no log file, -DL ignored\n", value);
                continue;
            }
            OpenLogOption(value);
            std::printf("Log info write into file \" %s\"\n", value);
#if DEBUG_LOG_FULL_FORM
        } else if (std::strcmp(option, "-DC") == 0) {
            state.log_file_count = ParseNumber(value);
            std::printf("Log file count %d.\n", static_cast<int>(state.log_file_count));
        } else if (std::strcmp(option, "-DS") == 0) {
            state.log_file_size = ParseNumber(value);
            std::printf("Log file size %d.\n", static_cast<int>(state.log_file_size));
#endif
        } else {
            continue;  // not an option of this form: passed over, its neighbour is looked at next
        }
        ++i;  // the value was consumed with its option
    }
    // The log lock (a std::mutex) is ready from static initialisation; nothing to set up here.
}
