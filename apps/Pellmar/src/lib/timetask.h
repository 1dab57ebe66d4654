// The timed-task scheduler: periodic callbacks counted in 50 ms ticks and run by a pool of five
// worker threads. At most 32 tasks exist at once.
//
//   InitTimeTaskFunction();                         // once, at start-up
//   int id = AddTaskToList(Flush, 0, 6000, LOOP_FOR_ONCE);
//   StartTimeTask(id);                              // a new task is stopped until started
//   ...
//   DeleteTimeTaskFunction();                       // at the end
//
// A task id is the task's slot (0..31) in its low five bits and the slot's generation above
// them, so an id that a module kept after its task ended never names a later task that got the
// same slot: StartTimeTask, StopTimeTask and DeleteTaskFromList refuse such a stale id. The first
// task of a slot has generation 0, so its id equals the slot.
//
// Callbacks run on the workers, never under the scheduler's locks: a callback may add, start,
// stop and delete tasks. Several callbacks may run at the same time on different workers.
#pragma once

#include <cstdint>

constexpr int LOOP_ALL_TIME = -1;
constexpr int LOOP_FOR_ONCE = 1;
constexpr int MAX_DEAL_THREADS = 5;
constexpr int MAX_TIME_TASKS = 32;
constexpr uint32_t kTimeTaskTickMs = 50;

typedef void (*TimeTask)(int data);

// One queued run of a task: the callback and its private word.
typedef struct {
  TimeTask TimeTaskFun;
  int privateData;
} PRIVATE_DATA;

// One task.
typedef struct {
  int id;              // slot | generation << 5 (see above)
  uint32_t loop_time;  // period, ms
  uint32_t cost_time;  // ms counted since the last run
  int loop_count;      // runs left; LOOP_ALL_TIME for ever; 0 runs once
  int status;          // 0 running, 1 stopped
  PRIVATE_DATA pri_data;
} DTIME_TASK_OBJECT;

// 0; -1 when the scheduler already runs; -2 when a lock, condition or thread cannot be made.
int InitTimeTaskFunction();
// Stops the tick thread and the workers (each joined) and frees every task.
void DeleteTimeTaskFunction();

// Creates a stopped task with the lowest free slot and returns its id; -1 without a scheduler
// or callback, or when the task record cannot be allocated; -2 when all 32 slots are in use or
// the callback record cannot be allocated.
int AddTaskToList(TimeTask callback, int data, int period_ms, int loop_count);
// 0, or a negative result for an unknown (or stale) id or without a scheduler.
int StartTimeTask(int id);
int StopTimeTask(int id);
int DeleteTaskFromList(int id);

// For tests: the scheduler without its tick thread, driven by TimeTaskTick(), which counts one
// 50 ms tick exactly as the tick thread does. Same results as InitTimeTaskFunction.
int InitTimeTaskFunctionManual();
void TimeTaskTick();
// Number of tasks in the list (-1 without a scheduler).
int TimeTaskCount();
