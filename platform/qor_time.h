// Time services of the qor_ layer: wall-clock time in Unix seconds and in
// FILETIME ticks (100 ns since 1601-01-01 UTC), broken-down time and its
// formatting, the monotonic clock for time-outs, absolute deadlines for timed
// waits and a millisecond sleep.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <cwchar>

#include "platform/types.h"

// Seconds and ticks between 1601-01-01 and 1970-01-01.
constexpr i64 QOR_FILETIME_EPOCH_SECONDS = 11644473600;
constexpr u64 QOR_FILETIME_EPOCH_TICKS = 116444736000000000;

// Broken-down time: the nine fields of the system's record, in its order.
struct qor_tm {
  i32 tm_sec;
  i32 tm_min;
  i32 tm_hour;
  i32 tm_mday;
  i32 tm_mon;   // 0-11
  i32 tm_year;  // years since 1900
  i32 tm_wday;
  i32 tm_yday;
  i32 tm_isdst;
};

// --- wall clock (qor_time.cpp) ---
i64 qor_time();
u64 qor_time_now_filetime();
u64 qor_unix_to_filetime(i64 seconds);
i64 qor_filetime_to_unix(u64 ticks);
pid_t qor_getpid();

// --- broken-down time and formatting (qor_time.cpp); 0 or -1 ---
int qor_gmtime(i64 t, qor_tm *out);
int qor_localtime(i64 t, qor_tm *out);
// -1 without a last error when the result is the calendar time -1.
int qor_tm_to_time_utc(const qor_tm *in, i64 *out);
int qor_tm_to_time_local(const qor_tm *in, i64 *out);
// Formats t as UTC (utc != 0) or local time; an empty result is a failure.
int qor_strftime(char *buf, size_t size, const char *format, i64 t, int utc);
int qor_wcsftime(wchar_t *buf, size_t size, const wchar_t *format, i64 t, int utc);

// --- monotonic clock (qor_clock.cpp) ---
u64 qor_clock_us();
u64 qor_clock_ms();
// Milliseconds since start_ms, modulo 2^32.
u32 qor_clock_ms_since(u32 start_ms);
// now - start, or 0 when now is before start.
u64 qor_clock_elapsed(u64 start, u64 now);

// --- waiting (qor_clock.cpp) ---
// Wall-clock deadline ms milliseconds from now, for timed waits.
void qor_abstime_after_ms(timespec *out, int ms);
// The deadline ms milliseconds after the wall-clock time now.
void qor_abstime_from(const timeval *now, int ms, timespec *out);
// Sleeps ms milliseconds; a negative ms returns at once.
void qor_sleep_ms(int ms);
