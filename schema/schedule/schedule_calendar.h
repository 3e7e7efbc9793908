// Calendar matching of scheduled tasks: whether any wall-clock minute of a
// window falls on a task's minute, hour, day, month, year and weekday sets.
// The search walks the civil calendar field by field and skips whole
// years, months, days and hours that cannot match, so a window of a year
// costs about as much as its matching days.
#pragma once

#include "schema/schedule/schedule_expr.h"
#include "platform/types.h"

// Field indexes of a ScheduleMask.
enum ScheduleFieldIndex : int {
  SCHEDULE_MINUTE = 0,
  SCHEDULE_HOUR = 1,
  SCHEDULE_DAY = 2,
  SCHEDULE_MONTH = 3,
  SCHEDULE_YEAR = 4,
  SCHEDULE_WEEKDAY = 5,
};

// A wall-clock minute; month 1-12, day 1-31.
struct CalendarMinute {
  int year;
  int month;
  int day;
  int hour;
  int minute;
};

// The local wall-clock minute of t (seconds since the epoch); false when t
// cannot be broken down.
bool calendar_minute_local(i64 t, CalendarMinute *out);
// The same for the UTC fields of t.
bool calendar_minute_utc(i64 t, CalendarMinute *out);

// Whether some real date's minute M with from <= M < until (compared field
// by field) matches when. Years beyond 2499 match only an any-year field.
bool calendar_window_matches(const ScheduleMask &when, const CalendarMinute &from,
                             const CalendarMinute &until);

// Marks value in field.
void schedule_field_add(ScheduleField *field, int value);
