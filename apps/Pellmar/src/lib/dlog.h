// The process log of Pellmar: one unbuffered stream (the file named on the command line, or
// standard output) and the line format every module writes through the DLOG_* macros:
//   "\r[" level word "][" UTC time "] " message " [" source path ":" line "]\r\n"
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

#define DLOG_DEBUG(...) DlogWrite(DLOG_LEVEL_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define DLOG_INFO(...) DlogWrite(DLOG_LEVEL_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define DLOG_WARN(...) DlogWrite(DLOG_LEVEL_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define DLOG_ERR(...) DlogWrite(DLOG_LEVEL_ERR, __FILE__, __LINE__, __VA_ARGS__)
