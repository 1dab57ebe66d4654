/*
 * Formats each log line on the caller's stack and writes it under one mutex to an appended file or
 * to standard output. InitDlog and UninitDlog change the stream under that same mutex, so a line
 * lands whole in the old stream or the new one. A null file pointer means standard output, so
 * DlogWrite also works before InitDlog and after UninitDlog.
 */
#include "dlog.h"

#include <pthread.h>

#include <cstdarg>
#include <ctime>

namespace {

// The module's state, reached only through the functions of this file.
struct DlogModule {
  // Initialised statically, so the lock is usable without any init call.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  FILE* file = nullptr;  // null: standard output
};

DlogModule g_dlog;

const char* const kLevelWords[] = {
    "DEBUG",
    "\033[34mINFO \033[0m",
    "\033[33mWARN \033[0m",
    "\033[31mERR  \033[0m",
};

}  // namespace

int InitDlog(const char* path) {
  pthread_mutex_lock(&g_dlog.mutex);
  // A repeated InitDlog closes the earlier file first; otherwise its handle would leak.
  if (g_dlog.file != nullptr) {
    fclose(g_dlog.file);
    g_dlog.file = nullptr;
  }
  int rc = 0;
  if (path != nullptr) {
    g_dlog.file = fopen(path, "a");
    if (g_dlog.file == nullptr) {
      printf("open log path = %s error!\n", path);
      rc = -1;
    }
  }
  FILE* stream = g_dlog.file != nullptr ? g_dlog.file : stdout;
  if (setvbuf(stream, nullptr, _IONBF, 0) != 0) printf("setvbuf error!");
  pthread_mutex_unlock(&g_dlog.mutex);
  return rc;
}

void UninitDlog() {
  pthread_mutex_lock(&g_dlog.mutex);
  if (g_dlog.file != nullptr) fclose(g_dlog.file);
  g_dlog.file = nullptr;
  pthread_mutex_unlock(&g_dlog.mutex);
}

FILE* DlogStream() { return g_dlog.file != nullptr ? g_dlog.file : stdout; }

void DlogWrite(int level, const char* file, int line, const char* format, ...) {
  // The level indexes kLevelWords, so a value such as 4 or -1 is logged as DEBUG instead of
  // reading outside the table.
  if (level < DLOG_LEVEL_DEBUG || level > DLOG_LEVEL_ERR) level = DLOG_LEVEL_DEBUG;
  char message[1024];
  va_list args;
  va_start(args, format);
  // Cuts a message at 1023 characters and still terminates it.
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);

  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);

  // The whole line goes out in one call so that lines of several threads never interleave.
  pthread_mutex_lock(&g_dlog.mutex);
  FILE* stream = g_dlog.file != nullptr ? g_dlog.file : stdout;
  fprintf(stream, "\r[%s][%d-%02d-%02d %02d:%02d:%02d.000Z] %s [%s:%d]\r\n", kLevelWords[level],
          utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
          message, file, line);
  pthread_mutex_unlock(&g_dlog.mutex);
}
