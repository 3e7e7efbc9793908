// The plain-text copies of the disk logs ("daemon.settings.plainlogs"):
// one line per decoded entry of each record, fields separated by commas
// ("format" 2) or tabs, for administrators and external tools. The
// settings snapshot resolves each log slot's file and hands it to the disk
// logs; scans get a file of their own.
#pragma once

#include <string>

#include "daemon/logs/engine_records.h"
#include "platform/buffer.h"
#include "platform/types.h"

class DaemonCon;
struct IpcMessageHeader;

// Appends the lines of one record (time in FILETIME ticks, 0 for now) to
// the plain log at path; texts is the column header for an empty file.
void plainlogs_write(const char *path, u64 time, const log_value_table *values, buffer *texts);

// A new plain log of its own for slot (its file created from the slot's
// pattern; free it), or none when plain logs are off or the slot has none.
char *plainlogs_get_path(int slot);

// Request 96: deletes every plain-log file the install type can have in
// "path", whether plain logs are on or not. No reply.
void plainlogs_clear_request(DaemonCon *con, const IpcMessageHeader *msg);

// Appends text as one field: enclosed in double quotes when it holds the
// separator, a CR or an LF; every double quote doubled.
void plainlogs_append_field(std::string *out, const std::string &text, char separator);
