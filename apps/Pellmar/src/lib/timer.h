// Millisecond tick and a simple timer thread: up to eight timers, each calling its callback every
// interval, checked every 20 ms on one thread (the callbacks run on that thread).
#pragma once

#include <cstdint>

constexpr int TIMER_MAX_NUM = 8;
constexpr uint32_t kTimerPollMs = 20;

typedef void (*TimerCallback)(int, int);

// Milliseconds of the monotonic clock (seconds * 1000 + nanoseconds / 1000000), 32 bits.
uint32_t get_timetick();
// -1 while at most `interval` ms lie between now and *last (in either direction); otherwise
// stores now in *last and returns 0.
int diff_timetick(uint32_t* last, uint32_t interval);
// -1 while fewer than `interval` ms passed from last to cur, 0 once they have; the difference is
// taken modulo 2^32, so it stays right across the wrap of the 32-bit tick.
int CheckExeConditionEx(uint32_t cur, uint32_t last, uint32_t interval);

// Clears every timer and starts the timer thread; 0, or -1 when the thread cannot start or runs.
int timer_pthread_init();
// index 0..7 (others ignored): interval, callback, last run 0, active.
void timer_addTimer(int index, uint32_t intervalMs, TimerCallback callback);
void timer_killTimer(int index);
// Clears every timer, stops the timer thread and waits for it to end.
void timer_pthread_unInit();
