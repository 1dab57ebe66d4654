// Logging module of the station programs.
//
// Two forms share this one interface; a program links exactly one of them:
//   - common_log       the full form (secc): coloured level tags, "%T.mmm" time prefix, one lock,
//                      rotating log files (-DF -Df -Dl -DL -DC -DS);
//   - common_log_lite  the older form (network, Rostell): "time.ms file:function:line:" prefix,
//                      no lock, one log file without rotation, flushed after every message
//                      (-DF -Df -Dl -DL).
//
// A message is written when its function is traced (-Df), or else its file is traced (-DF), or else
// its level is not above the threshold (-Dl, default DBG_INFO). Call sites end their texts with "\n"
// themselves; a call with line 0 writes the text without a prefix (it continues the line that the
// previous call began). A finished line is at most 1023 characters; longer ones are cut silently.
//
// Time stamps of log lines are wall-clock (local time of day): they name the moment for a reader.
// Nothing in this module measures elapsed time.
//
// Call DebugInitFromArgs first in main, before any thread starts. Before it has run, messages go to
// standard output with the default threshold.
#pragma once

#include <cstddef>
#include <vector>

enum DBG_LOG_LEVEL {
    DBG_ALWAYS = 0,
    DBG_ALERT = 1,
    DBG_CRIT = 2,
    DBG_ERR = 3,
    DBG_WARNIG = 4,  // sic: the name the call sites use
    DBG_NOTICE = 5,
    DBG_INFO = 6,
    DBG_DEBUG = 7,
};

// The eight complete coloured level tags of the full form, indexed by level, e.g. for level 0
// ESC "[45;37m" "[ALWA]" ESC "[0m". Every tag is six visible characters wide.
extern const char* const LOG_COLOR_CMD[8];

// Reads the logging options from argv[1..argc-1] without changing argv. An option word must be
// followed by its value; an option in last position and every other argument are passed over.
// Each option prints one confirmation line to standard output.
void DebugInitFromArgs(int argc, char** argv);

// Looks at the logging options of argv as DebugInitFromArgs reads them, without applying any:
// false when a number option (-Dl; in the full form also -DC, -DS) has a value that is not a
// decimal number (an optional sign and digits, nothing else), with *option and *value set to the
// first such pair. A program that refuses such options calls it before DebugInitFromArgs.
bool DebugCheckArgs(int argc, char** argv, const char** option, const char** value);

// The arguments that are not logging options: argv[0], then argv[1..argc-1] without each option
// word and value that DebugInitFromArgs takes (and without a -DL word that it refuses for a value
// beginning with '-'), then a null. The pointers are argv's own. A program reads its own options
// from these, so a logging option is never taken for one of them.
std::vector<char*> DebugProgramArgs(int argc, char** argv);

// True when `word` is one of this form's logging option words (-DF, -Df, -Dl, -DL; the full form
// also -DC, -DS). Such a word with no value after it is passed over by DebugInitFromArgs and left
// in DebugProgramArgs: a program names it as an option without its value, not as an unknown one.
bool DebugIsOptionWord(const char* word);

// While on, messages at DBG_ERR pass the filter whatever the threshold: a program turns it on for
// its start-up, whose errors must always be seen, and off once it runs.
void DebugShowErrors(bool on);

// One message; see the filter above. `level` is 0..7 (DBG_LOG_LEVEL).
void DebugOut(const char* file, const char* function, int line, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Hex dump of `length` bytes as "%02x " each, under the same filter. The full form adds its prefix
// only for line > 0 and no line end; the older form adds the prefix "%20s:%20s:%4d:" for line > 0
// and a line end after the bytes.
void DebugHexOut(const char* file, const char* function, int line, int level,
                 const unsigned char* data, int length);

// Report of a failed internal check (a programming error of the caller, never outside input).
// Full form: at DBG_ALERT, "==ASSERT ERROR==\n %s %d Expression :<expr>\n==ASSERT END==\n" with
// file and line. Older form: at DBG_ERR, "==ASSERT ERROR==\n Expression :<expr>\n".
// The expression text is passed as an argument, never as part of a format, so a '%' in it is safe.
void DebugAssertFail(const char* file, const char* function, int line, const char* expression);

// Full form only (not in common_log_lite; a call links only against common_log).
// SetLogFile: the first call stores `base` as the log base path; each call opens
// base + local time "%y-%m-%d_%H:%M:%S" for appending and makes it the log file.
void SetLogFile(const char* base);
// Writes one finished text (no formatting): under the log lock to the log file, followed by the
// rotation check, or to standard output when there is no log file.
void LogToFile(const char* text);
// True while the lines go to a log file rather than standard output.
bool HasLogFile();

// ---- call-site macros -------------------------------------------------------------------------
// The file name passed is the source file's base name ("session.cpp"), which is what -DF matches.
namespace debug_log_detail {
constexpr const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}
}  // namespace debug_log_detail

#if defined(__FILE_NAME__)
#define DBG_FILE_NAME __FILE_NAME__
#else
// Worked out while compiling, so the build tree's path never reaches a log line.
#define DBG_FILE_NAME                                                          \
    ([]() constexpr -> const char* {                                           \
        constexpr const char* kName = ::debug_log_detail::BaseName(__FILE__);  \
        return kName;                                                          \
    }())
#endif

// DBG_OUT(DBG_INFO, "S %d: session started\n", gun);
#define DBG_OUT(level, ...) DebugOut(DBG_FILE_NAME, __func__, __LINE__, (level), __VA_ARGS__)
// Continues the current line without a prefix (line 0), e.g. after a DBG_HEX.
#define DBG_OUT_RAW(level, ...) DebugOut(DBG_FILE_NAME, __func__, 0, (level), __VA_ARGS__)
// Hex dump without prefix; surround it with a DBG_OUT that starts the line and a DBG_OUT_RAW
// that ends it.
#define DBG_HEX(level, data, length) \
    DebugHexOut(DBG_FILE_NAME, __func__, 0, (level), (data), (length))

// Checks an internal invariant. A failed check is logged (DebugAssertFail) and the program goes on:
// the station must keep serving its other guns and sessions, so a programming error in one code
// path is reported, not turned into a crash. The macro is an expression that yields whether the
// check held, so the caller decides how to back out:
//     if (!DBG_ASSERT(m_pState)) return -1;
#define DBG_ASSERT(expr)                                                             \
    (static_cast<bool>(expr)                                                         \
         ? true                                                                      \
         : (DebugAssertFail(DBG_FILE_NAME, __func__, __LINE__, #expr), false))
