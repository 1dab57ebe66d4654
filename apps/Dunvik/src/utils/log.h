// Log sink of the broker. Every module logs through LOG_INFO, LOG_DBG, LOG_WARN and LOG_ERR.
//
// One line per statement: "\r[" level "] [" UTC time of the second "] " message "[" file ":" line
// "]\r\n". The line is formatted whole and written with one write, so lines of several threads
// never interleave. There is no level filter.
#pragma once

#include <cstddef>
#include <string>

enum DunvikLogLevel { kLogInfo, kLogDebug, kLogWarn, kLogError };

// Opens `path` for appending as the sink; returns 0 or -1 (the sink then stays standard output).
int InitDlog(const char* path);

// Formats and writes one line (use the macros).
void DunvikLog(DunvikLogLevel level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The finished line as DunvikLog writes it, for a given time text; used by the writer and its tests.
std::string FormatLogLine(DunvikLogLevel level, const char* timeText, const char* file, int line,
                          const std::string& message);

// Writes the line that says the process ends by signal `sig`, sent by process `from` (`from` < 0:
// raised by a fault of the process itself); async-signal-safe, for a signal handler: no memory is
// taken and no lock, and the time text is worked out here.
void LogSignalEnd(int sig, int from, const char* file, int line);

// Base name of a source path (the text after its last '/').
const char* LogBaseName(const char* path);

#define LOG_INFO(...) DunvikLog(kLogInfo, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_DBG(...) DunvikLog(kLogDebug, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) DunvikLog(kLogWarn, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERR(...) DunvikLog(kLogError, __FILE__, __LINE__, __VA_ARGS__)
