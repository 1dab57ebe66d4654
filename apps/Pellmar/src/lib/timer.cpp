/*
 * Runs callbacks periodically from one polling thread and offers the wrapping millisecond tick
 * they are timed with. Callers fill slots of a fixed table under a mutex; the thread checks each
 * slot under that mutex and calls what is due after releasing it. Start the thread before adding
 * timers, because starting clears the table. A slow callback delays the other timers, as they
 * share the thread.
 */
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

// The module's state, reached only through the functions of this file.
struct TimerModule {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  TimerEntry timers[TIMER_MAX_NUM];
  pthread_t thread{};
  bool running = false;
  std::atomic<bool> stop{false};
};

TimerModule g_timer;

void* tiemr_deal(void*) {
  while (!g_timer.stop.load()) {
    // nanosleep writes the unslept remainder back into wait, so an interrupted sleep goes on
    // rather than starting over.
    timespec wait{0, static_cast<long>(kTimerPollMs) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR && !g_timer.stop.load()) {
    }
    if (g_timer.stop.load()) break;
    for (int i = 0; i < TIMER_MAX_NUM; ++i) {
      pthread_mutex_lock(&g_timer.mutex);
      TimerCallback due = nullptr;
      const uint32_t now = get_timetick();
      if (g_timer.timers[i].flag == 1 && CheckExeConditionEx(now, g_timer.timers[i].last, g_timer.timers[i].interval) == 0) {
        g_timer.timers[i].last = now;
        due = g_timer.timers[i].callback;
      }
      pthread_mutex_unlock(&g_timer.mutex);
      // Called outside the lock so that a callback may add or kill timers.
      if (due != nullptr) due(0, 0);
    }
  }
  return nullptr;
}

void ClearTimers() {
  pthread_mutex_lock(&g_timer.mutex);
  for (TimerEntry& t : g_timer.timers) t = TimerEntry{};
  pthread_mutex_unlock(&g_timer.mutex);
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
  // The signed view of the wrapped difference gives the distance either way: now 5 and last
  // 4294967291 give 10, now 1000 and last 1300 give -300, hence 300. Negating in 64 bits keeps the
  // most negative value from overflowing.
  const int32_t signedGap = static_cast<int32_t>(now - *last);
  const uint32_t gap = signedGap < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(signedGap))
                                     : static_cast<uint32_t>(signedGap);
  if (gap <= interval) return -1;
  *last = now;
  return 0;
}

int CheckExeConditionEx(uint32_t cur, uint32_t last, uint32_t interval) {
  // With last 4294967290 and cur 4 the difference is 10, so an interval of 10 is due and 11 is
  // not.
  return static_cast<uint32_t>(cur - last) >= interval ? 0 : -1;
}

int timer_pthread_init() {
  // This precedes the running check, so a second call returns -1 but has already dropped the
  // timers.
  ClearTimers();
  if (g_timer.running) return -1;
  g_timer.stop.store(false);
  if (pthread_create(&g_timer.thread, nullptr, tiemr_deal, nullptr) != 0) return -1;
  g_timer.running = true;
  return 0;
}

void timer_addTimer(int index, uint32_t intervalMs, TimerCallback callback) {
  if (index < 0 || index >= TIMER_MAX_NUM) return;
  pthread_mutex_lock(&g_timer.mutex);
  g_timer.timers[index].interval = intervalMs;
  g_timer.timers[index].callback = callback;
  // Measured from tick 0, the timer is due at the next poll if the tick already exceeds the
  // interval; the full interval applies only between later runs.
  g_timer.timers[index].last = 0;
  g_timer.timers[index].flag = 1;
  pthread_mutex_unlock(&g_timer.mutex);
}

void timer_killTimer(int index) {
  if (index < 0 || index >= TIMER_MAX_NUM) return;
  pthread_mutex_lock(&g_timer.mutex);
  g_timer.timers[index].flag = 0;
  pthread_mutex_unlock(&g_timer.mutex);
}

void timer_pthread_unInit() {
  ClearTimers();
  if (!g_timer.running) return;
  g_timer.stop.store(true);
  // A callback may stop the module from the timer thread itself, which cannot join itself; it is
  // detached and ends after the callback returns.
  if (!pthread_equal(pthread_self(), g_timer.thread)) pthread_join(g_timer.thread, nullptr);
  else pthread_detach(g_timer.thread);
  g_timer.running = false;
}
