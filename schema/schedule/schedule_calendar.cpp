// The calendar search behind the scheduler's due test.
#include "schema/schedule/schedule_calendar.h"

#include <ctime>

namespace {

// The search never walks past this year (2500 years after 1900).
constexpr int kLastSearchedYear = 4400;
// The highest year a year set can name.
constexpr int kLastSettableYear = 2499;

// Refuses values outside 0 to 2499 before the byte array is touched. Value 2499 reads bit 3 of
// byte 312, since 312 * 8 = 2496.
bool has(const ScheduleField &field, int value) {
  return value >= 0 && value < SCHEDULE_VALUE_LIMIT &&
         (field.set[value / 8] & (1u << (value % 8))) != 0;
}

// A plain star sets only the flag and leaves the bits clear, so has() alone would refuse every
// value of such a field.
bool admits(const ScheduleField &field, int value) { return field.all || has(field, value); }

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Weekday (0 = Sunday) of a civil date, by days since 1970-01-01.
int weekday(int year, int month, int day) {
  // January and February count as months of the year before, which puts a leap day at the very end
  // of the counted year.
  const int y = month <= 2 ? year - 1 : year;
  // Integer division rounds toward zero, so negative years are shifted first to round down: -1
  // gives era -1, not 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Days since 1 March: March becomes month 0 and January month 10, so 1 January gives (1530 + 2)
  // / 5 = 306.
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days = static_cast<long>(era) * 146097 + doe - 719468;
  // Day 0 was a Thursday, hence an offset equal to 4 modulo 7. Adding 11 instead of 4 keeps the
  // sum positive when days % 7 is as low as -6.
  return static_cast<int>(((days % 7) + 11) % 7);
}

bool year_matches(const ScheduleField &field, int year) {
  return field.all || (year <= kLastSettableYear && has(field, year));
}

// When both fields are restricted, either one is enough: day 13 with weekday 5 matches every 13th
// and every Friday. When only one is restricted, it decides alone.
bool day_matches(const ScheduleMask &when, int day, int wday) {
  const ScheduleField &days = when.fields[SCHEDULE_DAY];
  const ScheduleField &weekdays = when.fields[SCHEDULE_WEEKDAY];
  if (days.all && weekdays.all) return true;
  if (days.all) return has(weekdays, wday);
  if (weekdays.all) return has(days, day);
  return has(days, day) || has(weekdays, wday);
}

// Field-by-field order of two minutes: <0, 0 or >0.
int compare(const CalendarMinute &a, const CalendarMinute &b) {
  const int left[5] = {a.year, a.month, a.day, a.hour, a.minute};
  const int right[5] = {b.year, b.month, b.day, b.hour, b.minute};
  for (int i = 0; i < 5; ++i)
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  return 0;
}

// Seconds are dropped, so 12:30:59 becomes minute 12:30. The constant true lets callers chain this
// after the null check of their conversion.
bool from_tm(const tm &broken, CalendarMinute *out) {
  *out = {broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday, broken.tm_hour,
          broken.tm_min};
  return true;
}

}  // namespace

bool calendar_minute_local(i64 t, CalendarMinute *out) {
  const time_t when = static_cast<time_t>(t);
  tm broken;
  // A null result stops the chain before from_tm, so out keeps its old content on failure.
  return localtime_r(&when, &broken) && from_tm(broken, out);
}

bool calendar_minute_utc(i64 t, CalendarMinute *out) {
  const time_t when = static_cast<time_t>(t);
  tm broken;
  return gmtime_r(&when, &broken) && from_tm(broken, out);
}

bool calendar_window_matches(const ScheduleMask &when, const CalendarMinute &from,
                             const CalendarMinute &until) {
  if (compare(from, until) >= 0) return false;
  // The cap ends the search for masks no date satisfies, such as 30 February of any year, however
  // far off until lies.
  const int last_year = until.year < kLastSearchedYear ? until.year : kLastSearchedYear;
  // Each loop starts at from's field while every field above it equals
  // from's, else at the field's lowest value.
  for (int year = from.year; year <= last_year; ++year) {
    if (!year_matches(when.fields[SCHEDULE_YEAR], year)) continue;
    const bool same_year = year == from.year;
    for (int month = same_year ? from.month : 1; month <= 12; ++month) {
      if (!admits(when.fields[SCHEDULE_MONTH], month)) continue;
      const bool same_month = same_year && month == from.month;
      const int month_days = days_in_month(year, month);
      int day = same_month ? from.day : 1;
      // The weekday is computed once for the first day searched in the month and then stepped
      // along with the day.
      for (int wday = weekday(year, month, day); day <= month_days; ++day, wday = (wday + 1) % 7) {
        if (!day_matches(when, day, wday)) continue;
        const bool same_day = same_month && day == from.day;
        for (int hour = same_day ? from.hour : 0; hour <= 23; ++hour) {
          if (!admits(when.fields[SCHEDULE_HOUR], hour)) continue;
          const bool same_hour = same_day && hour == from.hour;
          for (int minute = same_hour ? from.minute : 0; minute <= 59; ++minute) {
            if (!admits(when.fields[SCHEDULE_MINUTE], minute)) continue;
            // The first match at or after from decides.
            return compare({year, month, day, hour, minute}, until) < 0;
          }
        }
        // Reached when a matching day has no matching minute left. The next candidate is at least
        // the following midnight, so an until at or before 23:59 ends the search. Days skipped
        // above bypass this test, but a match found past until is still refused by the compare.
        if (compare({year, month, day, 23, 59}, until) >= 0) return false;
      }
    }
  }
  return false;
}

// Out-of-range values are dropped without a signal, so a caller that must report them has to check
// first. Adding a value twice changes nothing.
void schedule_field_add(ScheduleField *field, int value) {
  if (value >= 0 && value < SCHEDULE_VALUE_LIMIT)
    field->set[value / 8] |= static_cast<u8>(1u << (value % 8));
}
