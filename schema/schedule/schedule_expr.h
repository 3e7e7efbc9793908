// The scheduler's user-defined schedule expressions: six fields (minute,
// hour, day of month, month, year, day of week) separated by white space,
// each "*" with an optional "/step", or a comma-separated list of numbers
// and ranges ("a-b", optionally "/step").
#pragma once

#include "platform/types.h"

constexpr int SCHEDULE_FIELDS = 6;
constexpr int SCHEDULE_VALUE_LIMIT = 2500;  // the highest value any field can mark
constexpr int SCHEDULE_SET_BYTES = 313;     // bit v of byte v / 8 for value v

struct ScheduleField {
  i32 all;  // "*" without a step: every value
  u8 set[SCHEDULE_SET_BYTES];
};

struct ScheduleMask {
  ScheduleField fields[SCHEDULE_FIELDS];
};

// 0 when the whole text is a valid expression, 1 otherwise; out must start
// zeroed.
int schedule_expr_parse(const char *expr, ScheduleMask *out);
