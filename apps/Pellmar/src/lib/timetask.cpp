/*
 * Counts periods for a list of tasks and hands each due run to a pool of workers. A tick, from the
 * tick thread or from TimeTaskTick, walks main_list and copies the callback and data of due tasks
 * into run_list; a worker takes the copy, runs it and frees it. Each list has its own mutex, and
 * where both are held main_list's is taken first. The running flag, read under main_list's mutex,
 * turns callers away before start-up completes and once tear-down begins, while lifeMutex keeps
 * those two phases apart.
 */
#include "timetask.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "dlog.h"
#include "msglist.h"

namespace {

constexpr int kSlotBits = 5;
constexpr int kSlotMask = (1 << kSlotBits) - 1;
// With five slot bits this leaves 26 for the generation: the highest, 67108863, with slot 31 gives
// 2147483647, the largest int.
constexpr uint32_t kGenerationMask = (1u << (31 - kSlotBits)) - 1;  // keeps ids non-negative

// The one scheduler. Its locks are made once and live for the process, so that a call that races
// with DeleteTimeTaskFunction finds either a running scheduler or none, never freed locks.
struct DTIME_OBJECT {
  bool running = false;     // guarded by mutex_main_list
  uint32_t task_map = 0;    // bit i set while slot i is in use
  uint32_t generation[MAX_TIME_TASKS] = {};
  int status = 0;           // 1 asks the tick thread to end
  bool tickThread = false;  // false in the manual (test) mode
  pthread_t thread_main{};
  pthread_mutex_t mutex_main_list = PTHREAD_MUTEX_INITIALIZER;
  LinkList main_list = nullptr;
  pthread_cond_t cond_tick{};  // wakes the tick thread early when it must end
  // Workers read this under mutex_run_list, whereas the tick thread reads status under
  // mutex_main_list; each flag is set under the mutex its waiter sleeps with, so the wake-up
  // cannot be lost.
  int status_deal = 0;         // 1 asks the workers to end
  int dealThreads = 0;
  pthread_t thread_deal[MAX_DEAL_THREADS]{};
  pthread_mutex_t mutex_run_list = PTHREAD_MUTEX_INITIALIZER;
  LinkList run_list = nullptr;
  pthread_cond_t cond{};
  pthread_once_t condOnce = PTHREAD_ONCE_INIT;  // the two conditions are made once
  int condResult = 0;
  // Serialises start-up and tear-down against each other.
  pthread_mutex_t lifeMutex = PTHREAD_MUTEX_INITIALIZER;
};

// The module's state, reached only through the functions of this file.
DTIME_OBJECT g_dobj;

void InitConds() {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) {
    g_dobj.condResult = -1;
    return;
  }
  // TickThread builds its absolute deadlines from the monotonic clock, so cond_tick must measure
  // against the same one. The workers' condition has no deadline and keeps the default.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (pthread_cond_init(&g_dobj.cond_tick, &attr) != 0 || pthread_cond_init(&g_dobj.cond, nullptr) != 0) {
    g_dobj.condResult = -1;
  }
  pthread_condattr_destroy(&attr);
}

int CompareTaskId(void* node, void* key) {
  return static_cast<DTIME_TASK_OBJECT*>(node)->id == *static_cast<int*>(key) ? 1 : 0;
}

// Under mutex_main_list: frees the task's slot and advances its generation.
void FreeSlot(int id) {
  // Freeing id 3 (slot 3, generation 0) moves the slot to generation 1, so its next task gets id 3
  // + 32 = 35 and the old id no longer matches.
  const int slot = id & kSlotMask;
  g_dobj.task_map &= ~(1u << slot);
  g_dobj.generation[slot] = (g_dobj.generation[slot] + 1) & kGenerationMask;
}

// Under mutex_main_list: one 50 ms tick over every running task. Returns how many runs it queued.
int TickLocked() {
  int queued = 0;
  for (int pos = 0; pos < Size_LinkList(g_dobj.main_list);) {
    auto* task = static_cast<DTIME_TASK_OBJECT*>(Get_LinkList(g_dobj.main_list, pos));
    if (task == nullptr || task->status != 0) {
      ++pos;
      continue;
    }
    // A period is rounded up to whole ticks: 120 ms is reached at 150, on the third tick. A period
    // of 0 is due on every tick.
    task->cost_time += kTimeTaskTickMs;
    if (task->cost_time < task->loop_time) {
      ++pos;
      continue;
    }
    task->cost_time = 0;
    // A count of 1 drops to 0 here and the task is removed below. A count of 0 stays 0 and so also
    // ends after one run, while -1 is never lowered and never ends.
    if (task->loop_count > 0) --task->loop_count;
    // The run is a separate copy because the task may be freed before a worker gets to it. If the
    // allocation fails, this run is skipped but still counts against loop_count.
    auto* run = static_cast<PRIVATE_DATA*>(malloc(sizeof(PRIVATE_DATA)));
    if (run == nullptr) {
      DLOG_ERR("malloc error!");
    } else {
      *run = task->pri_data;
      pthread_mutex_lock(&g_dobj.mutex_run_list);
      PushBack_LinkList(g_dobj.run_list, run);
      pthread_mutex_unlock(&g_dobj.mutex_run_list);
      ++queued;
    }
    if (task->loop_count == 0) {
      // Removal brings the following task to this position, so pos stays as it is.
      RemoveByPos_LinkList(g_dobj.main_list, pos);
      FreeSlot(task->id);
      free(task);
      continue;
    }
    ++pos;
  }
  return queued;
}

void TickAndWake() {
  pthread_mutex_lock(&g_dobj.mutex_main_list);
  // TimeTaskTick may be called without a scheduler, when main_list is null; the flag keeps the
  // tick off it.
  const int queued = g_dobj.running ? TickLocked() : 0;
  pthread_mutex_unlock(&g_dobj.mutex_main_list);
  if (queued > 0) {
    pthread_mutex_lock(&g_dobj.mutex_run_list);
    pthread_cond_broadcast(&g_dobj.cond);
    pthread_mutex_unlock(&g_dobj.mutex_run_list);
  }
}

void* TickThread(void*) {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_nsec += static_cast<long>(kTimeTaskTickMs) * 1000000L;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    // Ticks are counted, not measured: each wait is one tick long from the end of the last one
    // (an interrupted wait simply resumes).
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A shorter lag is caught up instead: deadlines already past time out at once, so a 400 ms
    // delay gives about eight ticks in a row.
    if (now.tv_sec > next.tv_sec + 1) next = now;  // the machine was stopped: do not race to catch up
    pthread_mutex_lock(&g_dobj.mutex_main_list);
    // Testing status under the mutex catches a stop requested before the wait began, and the loop
    // absorbs wake-ups that are neither a stop nor a time-out.
    while (g_dobj.status == 0) {
      const int rc = pthread_cond_timedwait(&g_dobj.cond_tick, &g_dobj.mutex_main_list, &next);
      if (rc == ETIMEDOUT) break;
    }
    const bool stop = g_dobj.status != 0;
    pthread_mutex_unlock(&g_dobj.mutex_main_list);
    if (stop) return nullptr;
    TickAndWake();
  }
}

void* DealThread(void*) {
  for (;;) {
    pthread_mutex_lock(&g_dobj.mutex_run_list);
    while (g_dobj.status_deal == 0 && Size_LinkList(g_dobj.run_list) <= 0) {
      pthread_cond_wait(&g_dobj.cond, &g_dobj.mutex_run_list);
    }
    // A stop takes precedence over queued runs; those left over are freed by FreeLists without
    // being called.
    if (g_dobj.status_deal != 0) {
      pthread_mutex_unlock(&g_dobj.mutex_run_list);
      return nullptr;
    }
    // Once unlinked, the run belongs to this worker alone, so it can be called and freed with no
    // lock held.
    auto* run = static_cast<PRIVATE_DATA*>(RemoveByPos_LinkList(g_dobj.run_list, 0));
    pthread_mutex_unlock(&g_dobj.mutex_run_list);
    if (run != nullptr) {
      if (run->TimeTaskFun != nullptr) run->TimeTaskFun(run->privateData);
      free(run);
    }
  }
}

// Takes no locks, so the threads must be joined or not yet created. Either list may be null, as
// when only one could be made at start-up.
void FreeLists() {
  if (g_dobj.main_list != nullptr) {
    while (void* task = RemoveByPos_LinkList(g_dobj.main_list, 0)) free(task);
    Destroy_LinkList(g_dobj.main_list);
    g_dobj.main_list = nullptr;
  }
  if (g_dobj.run_list != nullptr) {
    while (void* run = RemoveByPos_LinkList(g_dobj.run_list, 0)) free(run);
    Destroy_LinkList(g_dobj.run_list);
    g_dobj.run_list = nullptr;
  }
}

// The tick thread ends first, so it queues nothing more while the workers leave. Only threads that
// were created are joined, which lets a half-finished start use this too. The caller must not hold
// either list mutex, since both are taken here.
void StopThreads() {
  if (g_dobj.tickThread) {
    pthread_mutex_lock(&g_dobj.mutex_main_list);
    g_dobj.status = 1;
    pthread_cond_broadcast(&g_dobj.cond_tick);
    pthread_mutex_unlock(&g_dobj.mutex_main_list);
    pthread_join(g_dobj.thread_main, nullptr);
    g_dobj.tickThread = false;
  }
  pthread_mutex_lock(&g_dobj.mutex_run_list);
  g_dobj.status_deal = 1;
  pthread_cond_broadcast(&g_dobj.cond);
  pthread_mutex_unlock(&g_dobj.mutex_run_list);
  for (int i = 0; i < g_dobj.dealThreads; ++i) pthread_join(g_dobj.thread_deal[i], nullptr);
  g_dobj.dealThreads = 0;
}

int StartScheduler(bool withTickThread) {
  pthread_mutex_lock(&g_dobj.lifeMutex);
  pthread_mutex_lock(&g_dobj.mutex_main_list);
  const bool running = g_dobj.running;
  // The list mutex is released again because the failure path below calls StopThreads, which locks
  // it; lifeMutex alone keeps a second start or a tear-down out.
  pthread_mutex_unlock(&g_dobj.mutex_main_list);
  if (running) {
    DLOG_ERR("Dtime_Object != NULL, it is running!");
    pthread_mutex_unlock(&g_dobj.lifeMutex);
    return -1;
  }
  // The conditions outlive each stop, so a restart reuses them. A failure is remembered as well:
  // later starts return -2 without another try.
  pthread_once(&g_dobj.condOnce, InitConds);
  if (g_dobj.condResult != 0) {
    DLOG_ERR("pthread_cond_init error!");
    pthread_mutex_unlock(&g_dobj.lifeMutex);
    return -2;
  }
  g_dobj.main_list = Init_LinkList();
  g_dobj.run_list = Init_LinkList();
  if (g_dobj.main_list == nullptr || g_dobj.run_list == nullptr) {
    DLOG_ERR("malloc error!");
    FreeLists();
    pthread_mutex_unlock(&g_dobj.lifeMutex);
    return -2;
  }
  g_dobj.task_map = 0;
  // The last stop left both flags at 1; new threads would end at once if these were not reset
  // before they are created.
  g_dobj.status = 0;
  g_dobj.status_deal = 0;
  int rc = 0;
  for (int i = 0; i < MAX_DEAL_THREADS && rc == 0; ++i) {
    if (pthread_create(&g_dobj.thread_deal[i], nullptr, DealThread, nullptr) != 0) {
      rc = -2;
    } else {
      ++g_dobj.dealThreads;
    }
  }
  if (rc == 0 && withTickThread) {
    if (pthread_create(&g_dobj.thread_main, nullptr, TickThread, nullptr) != 0) {
      rc = -2;
    } else {
      g_dobj.tickThread = true;
    }
  }
  if (rc != 0) {
    DLOG_ERR("pthread_create error!");
    StopThreads();
    FreeLists();
    pthread_mutex_unlock(&g_dobj.lifeMutex);
    return rc;
  }
  // Set last, so that tasks are accepted only once the lists and all threads exist.
  pthread_mutex_lock(&g_dobj.mutex_main_list);
  g_dobj.running = true;
  pthread_mutex_unlock(&g_dobj.mutex_main_list);
  pthread_mutex_unlock(&g_dobj.lifeMutex);
  return 0;
}

// Under mutex_main_list: the task with this exact id (slot and generation), or null.
DTIME_TASK_OBJECT* FindLocked(int id) {
  // Ids are never negative, so an error result of AddTaskToList passed on as an id is refused
  // here.
  if (id < 0) return nullptr;
  return static_cast<DTIME_TASK_OBJECT*>(Get_LinkListByVal(g_dobj.main_list, &id, CompareTaskId));
}

int SetStatus(int id, int status) {
  pthread_mutex_lock(&g_dobj.mutex_main_list);
  if (!g_dobj.running) {
    pthread_mutex_unlock(&g_dobj.mutex_main_list);
    DLOG_ERR("Normal error!");
    return -1;
  }
  DTIME_TASK_OBJECT* task = FindLocked(id);
  if (task == nullptr) {
    pthread_mutex_unlock(&g_dobj.mutex_main_list);
    DLOG_ERR("Get_LinkListByVal error!");
    return -2;
  }
  // Only the status changes; cost_time is kept. A 200 ms task stopped at 150 runs on the first
  // tick after it is started again. Runs already queued still take place after a stop.
  task->status = status;
  pthread_mutex_unlock(&g_dobj.mutex_main_list);
  return 0;
}

}  // namespace

int InitTimeTaskFunction() { return StartScheduler(true); }
int InitTimeTaskFunctionManual() { return StartScheduler(false); }

void TimeTaskTick() { TickAndWake(); }

void DeleteTimeTaskFunction() {
  pthread_mutex_lock(&g_dobj.lifeMutex);
  pthread_mutex_lock(&g_dobj.mutex_main_list);
  const bool running = g_dobj.running;
  // Cleared before the threads are stopped, so a callback still running that adds or deletes a
  // task gets -1 instead of touching lists about to be freed. The joins wait for such callbacks to
  // return, so this must not be called from one.
  g_dobj.running = false;
  pthread_mutex_unlock(&g_dobj.mutex_main_list);
  if (running) {
    StopThreads();
    FreeLists();
    g_dobj.task_map = 0;
  }
  pthread_mutex_unlock(&g_dobj.lifeMutex);
}

int AddTaskToList(TimeTask callback, int data, int period_ms, int loop_count) {
  pthread_mutex_lock(&g_dobj.mutex_main_list);
  if (!g_dobj.running || callback == nullptr) {
    pthread_mutex_unlock(&g_dobj.mutex_main_list);
    DLOG_ERR("Normal error!");
    return -1;
  }
  // The lowest clear bit wins: with task_map 0x0B, slots 0, 1 and 3 are taken and slot 2 is
  // chosen.
  int slot = 0;
  while (slot < MAX_TIME_TASKS && (g_dobj.task_map & (1u << slot)) != 0) ++slot;
  if (slot >= MAX_TIME_TASKS) {
    const uint32_t map = g_dobj.task_map;
    pthread_mutex_unlock(&g_dobj.mutex_main_list);
    DLOG_ERR("SearchForFreeSpace error, task full! map = %0X", map);
    return -2;
  }
  auto* task = static_cast<DTIME_TASK_OBJECT*>(calloc(1, sizeof(DTIME_TASK_OBJECT)));
  if (task == nullptr) {
    pthread_mutex_unlock(&g_dobj.mutex_main_list);
    DLOG_ERR("malloc error!");
    return -1;
  }
  task->id = slot | static_cast<int>(g_dobj.generation[slot] << kSlotBits);
  task->loop_time = period_ms > 0 ? static_cast<uint32_t>(period_ms) : 0;
  task->cost_time = 0;
  task->loop_count = loop_count;
  task->status = 1;
  task->pri_data.TimeTaskFun = callback;
  task->pri_data.privateData = data;
  g_dobj.task_map |= 1u << slot;
  PushBack_LinkList(g_dobj.main_list, task);
  // Copied under the lock, because after the unlock a concurrent tear-down could free the task.
  const int id = task->id;
  pthread_mutex_unlock(&g_dobj.mutex_main_list);
  return id;
}

int StartTimeTask(int id) { return SetStatus(id, 0); }
int StopTimeTask(int id) { return SetStatus(id, 1); }

int DeleteTaskFromList(int id) {
  pthread_mutex_lock(&g_dobj.mutex_main_list);
  if (!g_dobj.running) {
    pthread_mutex_unlock(&g_dobj.mutex_main_list);
    DLOG_ERR("dobj == NULL!");
    return -1;
  }
  // Runs already queued hold their own copy, so the callback may still be called after this
  // returns; what its data refers to must outlive them.
  void* task = id < 0 ? nullptr : RemoveByVal_LinkList(g_dobj.main_list, &id, CompareTaskId);
  if (task == nullptr) {
    pthread_mutex_unlock(&g_dobj.mutex_main_list);
    DLOG_ERR("RemoveByVal_LinkList error!");
    return -2;
  }
  FreeSlot(id);
  pthread_mutex_unlock(&g_dobj.mutex_main_list);
  free(task);
  return 0;
}

int TimeTaskCount() {
  pthread_mutex_lock(&g_dobj.mutex_main_list);
  const int count = g_dobj.running ? Size_LinkList(g_dobj.main_list) : -1;
  pthread_mutex_unlock(&g_dobj.mutex_main_list);
  return count;
}
