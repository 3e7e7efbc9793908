// The plain-text copies of the disk logs: one line per record value.
#pragma once

#include "daemon/logs/engine_records.h"
#include "platform/buffer.h"
#include "platform/types.h"

// Appends the lines of one record (time in FILETIME ticks, 0 for now) to
// the plain log at path; texts is the column header for an empty file.
void plainlogs_write(const char *path, u64 time, const log_value_table *values, buffer *texts);
