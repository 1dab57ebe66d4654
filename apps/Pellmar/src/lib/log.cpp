/*
 * Sets up a mutex and records the working directory, left empty when getcwd fails; log_write does
 * nothing.
 */
#include "log.h"

#include <pthread.h>
#include <unistd.h>

char g_logpath[128];

namespace {
pthread_mutex_t g_logMutex;
}

int log_init() {
  if (pthread_mutex_init(&g_logMutex, nullptr) != 0) return -1;
  if (getcwd(g_logpath, sizeof(g_logpath)) == nullptr) g_logpath[0] = '\0';
  return 0;
}

int log_unInit() { return pthread_mutex_destroy(&g_logMutex); }

int log_write() { return 0; }
