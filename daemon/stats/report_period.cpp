// Report periods.
#include "daemon/stats/report_period.h"

#include <cstdio>

#include "platform/qor_time.h"

namespace {

// Turns a period text into a start and an end time. Dates are tried first, through local_midnight;
// any other text is read as a count and a unit and counted back from now in 86400-second days.
// Both forms require the start to lie before the end.
constexpr i64 kDay = 86400;
constexpr i64 kWeek = 7 * kDay;

bool local_midnight(int year, int month, int day, i64 *out) {
  qor_tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  // Each date stands for the local midnight ending it: stored day keys and
  // the periods administrators use rely on it.
  tm.tm_mday = day + 1;
  tm.tm_isdst = 0;
  return qor_tm_to_time_local(&tm, out) == 0;
}

}  // namespace

bool report_period_parse(const char *text, i64 now, i64 *start, i64 *end) {
  if (!text) return false;
  int y1, m1, d1, y2, m2, d2;
  if (sscanf(text, "%d/%d/%d-%d/%d/%d", &y1, &m1, &d1, &y2, &m2, &d2) == 6) {
    if (!local_midnight(y1, m1, d1, start) || !local_midnight(y2, m2, d2, end)) return false;
    return *start < *end;
  }
  int count;
  char unit;
  if (sscanf(text, "%d%c", &count, &unit) != 2 || count <= 0) return false;
  qor_tm local{};
  if (qor_localtime(now, &local) != 0) return false;
  switch (unit) {
    case 'd':
      *end = now;
      *start = now - count * kDay;
      break;
    // On a Thursday tm_wday is 4, so the week ends on the Sunday before.
    case 'w':
      *end = now - local.tm_wday * kDay;
      *start = *end - count * kWeek;
      break;
    // From 14 March 2024 the end is 29 February; one step goes to 28 February, then 28 days
    // further back to 31 January.
    case 'm':
      *end = now - local.tm_mday * kDay;
      *start = *end;
      for (int i = 0; i < count; ++i) {
        *start -= kDay;
        qor_tm day{};
        if (qor_localtime(*start, &day) != 0) return false;
        *start -= day.tm_mday * kDay;
      }
      break;
    default:
      return false;
  }
  return *start < *end;
}
