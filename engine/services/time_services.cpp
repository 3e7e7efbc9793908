// Time services: clocks, calendar conversion and formatting. TimeSplit and
// TimeCompose take "local" flags, FormatDate and FormatTimeOfDay "utc"
// flags: the opposite sense, kept as modules expect it.
#include <cstdio>

#include "engine/services/module_text.h"
#include "engine/services/service_result.h"
#include "engine/services/system_services.h"

namespace engine_service {
namespace {

// Fetches or converts times through the platform's qor_ calls and hands results back through out
// pointers, with an SVC_ code as the return value. The two fixed formats share this function: it
// splits the seconds in UTC or local time, renders them into a local buffer and passes that to
// module_text_put with the caller's capacity in units. No state is kept between calls.
u32 format_broken_down(u64 t, int utc, u16 *out, u32 units, bool date) {
  if (!out) return SVC_INVALID_ARG;
  qor_tm tm;
  const i64 when = static_cast<i64>(t);
  if ((utc ? qor_gmtime(when, &tm) : qor_localtime(when, &tm)) != 0) return SVC_FAILED;
  char text[256];
  if (date) {
    // Day and month are padded with spaces, not zeros: 5 March 2024 gives " 5. 3.2024". tm_mon
    // counts from 0 and tm_year from 1900.
    snprintf(text, sizeof text, "%2d.%2d.%4d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  } else {
    snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  module_text_put(text, out, units);
  return SVC_OK;
}

}  // namespace

u32 GetTickCount(u64 *ms) {
  // A null pointer still succeeds here and in GetFileTimeNow, while GetTime and GetClockMicros
  // reject it.
  if (ms) *ms = qor_clock_ms();
  return SVC_OK;
}

u32 GetTime(u64 *seconds) {
  if (!seconds) return SVC_INVALID_ARG;
  *seconds = static_cast<u64>(qor_time());
  return SVC_OK;
}

u32 TimeSplit(u64 t, int local, qor_tm *out) {
  if (!out) return SVC_INVALID_ARG;
  const i64 when = static_cast<i64>(t);
  return (local ? qor_localtime(when, out) : qor_gmtime(when, out)) == 0 ? SVC_OK : SVC_FAILED;
}

u32 TimeCompose(const qor_tm *in, int local, i64 *t) {
  if (!in || !t) return SVC_INVALID_ARG;
  const int rc = local ? qor_tm_to_time_local(in, t) : qor_tm_to_time_utc(in, t);
  return rc == 0 ? SVC_OK : SVC_FAILED;
}

u32 FormatDate(u64 t, int utc, u16 *out, u32 units) {
  return format_broken_down(t, utc, out, units, true);
}

u32 FormatTimeOfDay(u64 t, int utc, u16 *out, u32 units) {
  return format_broken_down(t, utc, out, units, false);
}

u32 GetFileTimeNow(u64 *ticks) {
  if (ticks) *ticks = qor_time_now_filetime();
  return SVC_OK;
}

u32 GetClockMicros(u64 *us) {
  if (!us) return SVC_INVALID_ARG;
  *us = qor_clock_us();
  return SVC_OK;
}

u32 ClockElapsed(u64 start, u64 now, u64 *elapsed) {
  if (!elapsed) return SVC_INVALID_ARG;
  *elapsed = qor_clock_elapsed(start, now);
  return SVC_OK;
}

u32 FormatTimeString(u64 t, int utc, char *buf, u64 size, const char *format) {
  // Tested before format, so a null buffer succeeds even when format is null too.
  if (!buf) return SVC_OK;
  if (!format) return SVC_INVALID_ARG;
  // Zero means the current time, so this call cannot format the epoch itself; FormatDate does take
  // 0 as the epoch.
  const i64 when = t == 0 ? qor_time() : static_cast<i64>(t);
  return qor_strftime(buf, size, format, when, utc) == 0 ? SVC_OK : SVC_FAILED;
}

}  // namespace engine_service
