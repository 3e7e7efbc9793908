// Building the minute sets of a task's trigger.
#include "schema/schedule/schedule_trigger.h"

#include "schema/schedule/schedule_calendar.h"

namespace {

// The last year a once-only trigger's year set can name.
constexpr int kLastOnceYear = 2499;

}  // namespace

// An empty result has a null member, which means no fault. A fault found late can leave when
// partly filled, so its sets count only when no member is named.
ScheduleFault schedule_trigger_mask(const ScheduleTrigger &trigger, ScheduleMask *when) {
  ScheduleField *f = when->fields;
  CalendarMinute utc{};
  switch (trigger.date_type) {
    case SCHED_DATE_EVENT:
    case SCHED_DATE_NONE:
      return {};
    case SCHED_DATE_INTERVAL:
      if (trigger.settings_time <= 0) return {"settings_time", "not an interval above 0"};
      return {};
    case SCHED_DATE_ONCE:
    case SCHED_DATE_DAILY:
    case SCHED_DATE_WEEKLY:
      // The time is split in UTC: 90000 is 1970-01-02 01:00, so a daily trigger keeps just 01:00
      // of it.
      if (!calendar_minute_utc(trigger.settings_time, &utc))
        return {"settings_time", "not a time of the calendar"};
      schedule_field_add(&f[SCHEDULE_MINUTE], utc.minute);
      schedule_field_add(&f[SCHEDULE_HOUR], utc.hour);
      if (trigger.date_type == SCHED_DATE_ONCE) {
        // Has to be tested here, since schedule_field_add would silently drop such a year and
        // leave a set that matches no year.
        if (utc.year > kLastOnceYear) return {"settings_time", "a date after the year 2499"};
        schedule_field_add(&f[SCHEDULE_DAY], utc.day);
        schedule_field_add(&f[SCHEDULE_MONTH], utc.month);
        schedule_field_add(&f[SCHEDULE_YEAR], utc.year);
        f[SCHEDULE_WEEKDAY].all = 1;
        return {};
      }
      // With any day of the month admitted, the weekday set alone decides for a weekly trigger.
      f[SCHEDULE_DAY].all = f[SCHEDULE_MONTH].all = f[SCHEDULE_YEAR].all = 1;
      if (trigger.date_type == SCHED_DATE_DAILY) {
        f[SCHEDULE_WEEKDAY].all = 1;
      } else {
        // A day_of_week of 34 has bits 1 and 5 set and marks Monday and Friday; 0 marks no
        // weekday, so no day matches.
        for (int day = 0; day < 7; ++day)
          if (trigger.day_of_week & (1 << day)) schedule_field_add(&f[SCHEDULE_WEEKDAY], day);
      }
      return {};
    case SCHED_DATE_USER_DEFINED:
      // The null test comes first because the parser reads the text at once.
      if (!trigger.userdef || schedule_expr_parse(trigger.userdef, when) != 0)
        return {"userdef", "not a schedule expression"};
      return {};
    default:
      return {"date_type", "not a kind of trigger"};
  }
}
