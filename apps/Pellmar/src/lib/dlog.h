// The process log of Pellmar: one unbuffered stream (the file named on the command line, or
// standard output) and the line format every module writes through the DLOG_* macros:
//   "\r[" level word "][" UTC time "] " message " [" source file ":" line "]\r\n"
// The source file is the file's own name ("pwrcom.cpp"), never the build tree's path.
// The level words are five characters: "DEBUG" plain, "INFO " blue, "WARN " yellow, "ERR  " red.
// There is no level filter.
#pragma once

#include <cstdio>

enum DLOG_LEVEL { DLOG_LEVEL_DEBUG = 0, DLOG_LEVEL_INFO, DLOG_LEVEL_WARN, DLOG_LEVEL_ERR };

// Opens path for appending (NULL selects standard output) and makes the stream unbuffered.
// A path that cannot be opened prints "open log path = %s error!\n" and returns -1 (the log
// stays on standard output).
int InitDlog(const char* path);
// Closes a log file opened by InitDlog and returns to standard output.
void UninitDlog();
// The stream in use.
FILE* DlogStream();

void DlogWrite(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The part of a path after its last '/'.
constexpr const char* DlogBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

// The calling file's own name, worked out while compiling.
#define DLOG_FILE_NAME                               \
  ([]() constexpr -> const char* {                   \
    constexpr const char* kName = DlogBaseName(__FILE__); \
    return kName;                                    \
  }())

#define DLOG_DEBUG(...) DlogWrite(DLOG_LEVEL_DEBUG, DLOG_FILE_NAME, __LINE__, __VA_ARGS__)
#define DLOG_INFO(...) DlogWrite(DLOG_LEVEL_INFO, DLOG_FILE_NAME, __LINE__, __VA_ARGS__)
#define DLOG_WARN(...) DlogWrite(DLOG_LEVEL_WARN, DLOG_FILE_NAME, __LINE__, __VA_ARGS__)
#define DLOG_ERR(...) DlogWrite(DLOG_LEVEL_ERR, DLOG_FILE_NAME, __LINE__, __VA_ARGS__)
