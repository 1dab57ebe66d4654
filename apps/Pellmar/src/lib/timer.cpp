#include "timer.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

struct TimerEntry {
  int flag = 0;  // 1 active
  uint32_t last = 0;
  uint32_t interval = 0;
  TimerCallback callback = nullptr;
};

pthread_mutex_t g_timerMutex = PTHREAD_MUTEX_INITIALIZER;
TimerEntry g_timers[TIMER_MAX_NUM];
pthread_t g_timerThread{};
bool g_timerRunning = false;
std::atomic<bool> g_timerStop{false};

void* tiemr_deal(void*) {
  while (!g_timerStop.load()) {
    timespec wait{0, static_cast<long>(kTimerPollMs) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR && !g_timerStop.load()) {
    }
    if (g_timerStop.load()) break;
    for (int i = 0; i < TIMER_MAX_NUM; ++i) {
      pthread_mutex_lock(&g_timerMutex);
      TimerCallback due = nullptr;
      const uint32_t now = get_timetick();
      if (g_timers[i].flag == 1 && CheckExeConditionEx(now, g_timers[i].last, g_timers[i].interval) == 0) {
        g_timers[i].last = now;
        due = g_timers[i].callback;
      }
      pthread_mutex_unlock(&g_timerMutex);
      // Called outside the lock so that a callback may add or kill timers.
      if (due != nullptr) due(0, 0);
    }
  }
  return nullptr;
}

void ClearTimers() {
  pthread_mutex_lock(&g_timerMutex);
  for (TimerEntry& t : g_timers) t = TimerEntry{};
  pthread_mutex_unlock(&g_timerMutex);
}

}  // namespace

uint32_t get_timetick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

int diff_timetick(uint32_t* last, uint32_t interval) {
  if (last == nullptr) return -1;
  const uint32_t now = get_timetick();
  const int32_t signedGap = static_cast<int32_t>(now - *last);
  const uint32_t gap = signedGap < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(signedGap))
                                     : static_cast<uint32_t>(signedGap);
  if (gap <= interval) return -1;
  *last = now;
  return 0;
}

int CheckExeConditionEx(uint32_t cur, uint32_t last, uint32_t interval) {
  return static_cast<uint32_t>(cur - last) >= interval ? 0 : -1;
}

int timer_pthread_init() {
  ClearTimers();
  if (g_timerRunning) return -1;
  g_timerStop.store(false);
  if (pthread_create(&g_timerThread, nullptr, tiemr_deal, nullptr) != 0) return -1;
  g_timerRunning = true;
  return 0;
}

void timer_addTimer(int index, uint32_t intervalMs, TimerCallback callback) {
  if (index < 0 || index >= TIMER_MAX_NUM) return;
  pthread_mutex_lock(&g_timerMutex);
  g_timers[index].interval = intervalMs;
  g_timers[index].callback = callback;
  g_timers[index].last = 0;
  g_timers[index].flag = 1;
  pthread_mutex_unlock(&g_timerMutex);
}

void timer_killTimer(int index) {
  if (index < 0 || index >= TIMER_MAX_NUM) return;
  pthread_mutex_lock(&g_timerMutex);
  g_timers[index].flag = 0;
  pthread_mutex_unlock(&g_timerMutex);
}

void timer_pthread_unInit() {
  ClearTimers();
  if (!g_timerRunning) return;
  g_timerStop.store(true);
  if (!pthread_equal(pthread_self(), g_timerThread)) pthread_join(g_timerThread, nullptr);
  else pthread_detach(g_timerThread);
  g_timerRunning = false;
}
