// The antispam pass over a scanned mail: its antispam log record and the
// summary lines in the event log.
#pragma once

#include <string>
#include <vector>

#include "platform/buffer.h"
#include "platform/types.h"

// When the install type offers antispam, the engine has its antispam flag
// (0x400) and the "summ" or "summall" class is on: builds the antispam log
// record of the mail at path from notes, the scan-result text (none: empty),
// writes its summary lines and appends it to the antispam log. notes is
// left as it is.
void antispam_scan(const char *path, buffer *notes);

// Writes one summary line per row of the record's conversion (log type 5):
// template expanded with names, the first taking time (FILETIME ticks) as
// local "%X %x", the others the row's columns in order, at level 8 when the
// "summall" class is on, else 4. Without names nothing is written, nor when
// there are more names than columns + 1. Texts from the mail have their
// control characters replaced, so a mail cannot add lines.
void antispam_log_summary(const void *record, u32 length, u32 mode,
                          const std::vector<std::string> *names, const u32 *params, u64 time,
                          const char *tmpl);
