// The period of a report: "Y/M/D-Y/M/D" (each date's day + 1, local
// midnight) or a count of days, weeks or months before now ("2d", "1w",
// "3m").
#pragma once

#include "platform/types.h"

// false for a text that is neither form, a count below 1, another unit, a
// date that cannot be converted, or a start not before the end.
bool report_period_parse(const char *text, i64 now, i64 *start, i64 *end);
