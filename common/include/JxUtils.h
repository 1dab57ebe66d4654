// JxUtils: timers, uptime, time-of-day text, buffer and MAC helpers shared by the station programs.
//
// Clock rule: every elapsed-time and time-out function here runs on the monotonic clock.
// A start time for jx_timer_elapse_ms is a `struct timeval` taken with jx_timer_start() or
// jx_now_mono() (CLOCK_MONOTONIC: seconds and microseconds since an arbitrary origin, normally
// boot), NOT with gettimeofday(): setting the wall clock (NTP, OCPP) then neither expires nor
// stretches a running time-out. New C++ code may use station::MonoClock / station::MonoDeadline
// (mono_clock.h) instead; both read the same clock.
// Only the texts that name the time of day (GetLocalTimeString, log time stamps) use the wall
// clock.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "mono_clock.h"

// ---- monotonic timers -------------------------------------------------------------------------

// The current CLOCK_MONOTONIC time as a timeval.
struct timeval jx_now_mono();
// Captures a start time for jx_timer_elapse_ms (CLOCK_MONOTONIC). A null pointer is ignored.
void jx_timer_start(struct timeval* start);
// Milliseconds from `start` (taken with jx_timer_start / jx_now_mono) to now. The millisecond part
// is truncated. When the current second is earlier than the start's second it returns 0x7FFFFFFF,
// so that every time-out compared against it counts as expired (a start that was not taken on the
// monotonic clock shows up this way instead of as a never-ending wait); an elapsed time beyond the
// int range also gives 0x7FFFFFFF.
int jx_timer_elapse_ms(struct timeval start);

// System uptime in whole seconds (sysinfo); it does not jump when the wall clock is set.
int jx_get_uptime();
// jx_get_uptime() - start, in seconds.
int jx_uptimer_elapse(int start);

// ---- time-of-day text (wall clock) ------------------------------------------------------------

// Local time of *t (or of now when t is null) as "%Y%m%d%H%M%S" (14 digits). The text lives in a
// per-thread 15-byte buffer that the next call on the same thread overwrites.
const char* GetLocalTimeString(const time_t* t);

// ---- buffers and addresses --------------------------------------------------------------------

// 1 when len < 1 or all len bytes are zero, otherwise 0.
int check_blank(const unsigned char* buf, int len);
// MAC address embedded in the modified EUI-64 interface identifier of a 16-byte IPv6 address:
// mac[0] = ip[8] ^ 0x02, mac[1..2] = ip[9..10], mac[3..5] = ip[13..15] (bytes 11, 12 not checked).
void ExtractMacFromIPv6(const unsigned char* ip, unsigned char* mac);

// ---- general helpers (no program of the station needs their details) --------------------------

// "1" gives 1, "0" gives 0; unset, empty or anything else gives `def`.
int jx_getenv_bool(const char* name, int def);
// Decimal int (strtol); unset or empty gives `def`.
int jx_getenv_int(const char* name, int def);
// Current local time.
void jx_get_local_time(struct tm* out);
// Rounds to the minute without normalising: seconds above 29 add one minute; seconds become 0.
void jx_trunc_time(struct tm* t);
// Compare by year, month, day, hour, minute, second (or hour, minute, second only): -1, 0, 1.
int jx_compare_time(const struct tm* a, const struct tm* b);
int jx_compare_time_without_date(const struct tm* a, const struct tm* b);
// Day of the week, 0 = Sunday.
int jx_date_to_weekday(int year, int month, int day);
// Seconds since the epoch (wall clock).
time_t GetTimeStamp();
// Seconds since the epoch / 60 plus the time zone's minutes west of UTC.
long GetDayMinute();
// 1 when `path` is a mount point listed in /proc/mounts (below the station root), else 0.
int jx_mnt_exists(const char* path);
// Byte count as "%.1f GB", "%.1f MB", "%.1f KB" or "%d bytes"; returns `text`.
char* jx_format_size(char* text, size_t textSize, uint64_t size);
// 32-bit DJB2 hash (5381, hash * 33 + byte).
uint32_t jx_hash_bytes(const void* data, size_t len);
// Final component of a path into out (NUL-terminated, cut to size); returns its length or -1.
int jx_get_short_file_name(const char* path, char* out, size_t size);
// Text after the last '.' of the final component of path ("" when there is none).
const char* jx_get_file_suffix(const char* path);
// 8-bit XOR and 8-bit sum (modulo 256) of the bytes; 0 for no bytes.
uint8_t jx_xor_sum(const void* data, size_t len);
uint8_t jx_check_sum(const void* data, size_t len);
// Prints each byte as "%02x " to standard output.
void jx_mem_dump(const void* data, size_t len);
// Remove trailing, leading or both white space in place; return the text.
char* jx_string_trim_right(char* text);
char* jx_string_trim_left(char* text);
char* jx_string_trim(char* text);
double IntToDouble(int n);
// Hex text (0-9, A-F, a-f) as an unsigned int; 0 when a character is not a hex digit.
unsigned int HexToInt(const char* text);
// Entry idx of a table of fixed-size text entries, or "Invalid value" when out of range.
const char* GetStringByIdxRAW(int idx, const char* table, int totalSize, int perSize);
