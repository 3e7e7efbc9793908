// When a scheduled task's trigger fires: which minutes a
// trigger's date type, time, weekdays and expression mark. The scheduler
// builds its tasks' times with it, and the settings check refuses a task
// whose trigger it cannot build, which the scheduler would drop.
#pragma once

#include "platform/types.h"
#include "schema/schedule/schedule_expr.h"

// Trigger kinds of a task's "date_type".
enum SchedDateType : i32 {
  SCHED_DATE_EVENT = 0,
  SCHED_DATE_NONE = 1,
  SCHED_DATE_ONCE = 2,
  SCHED_DATE_INTERVAL = 3,
  SCHED_DATE_DAILY = 4,
  SCHED_DATE_WEEKLY = 5,
  SCHED_DATE_USER_DEFINED = 6,
};

// The trigger members that say when it fires.
struct ScheduleTrigger {
  i32 date_type;
  i64 settings_time;  // seconds: the interval, or the UTC time of day or date
  i32 day_of_week;    // bit d for weekday d (0 Sunday)
  const char *userdef;  // the expression of a user-defined trigger
};

// Why a trigger has no schedule: the trigger member at fault and
// the reason; member none when it has one.
struct ScheduleFault {
  const char *member;
  const char *why;
};

// Fills the time sets of a calendar trigger into when (zeroed by the
// caller); event, on-request and interval triggers fill nothing.
ScheduleFault schedule_trigger_mask(const ScheduleTrigger &trigger, ScheduleMask *when);
