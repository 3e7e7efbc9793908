// Dates in the logs' text forms: "YYYY-MM-DDTHH:MM:SS" in UTC.
#pragma once

#include "platform/types.h"

// The date text of unix seconds (free it), or none when it cannot be
// formatted.
char *iso_date_text(i64 seconds);
