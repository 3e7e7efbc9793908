// The rows of the records the daemon's raw logs keep as they come (firewall,
// parental, device-control, web-control and URL logs): the body
// is a run of NUL-terminated UTF-8 fields, one per column of the log's
// header text; a last field without its NUL still counts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Whether records of this log type are read as fields.
bool field_rows_type(uint32_t type);

// The fields of a body, in order.
std::vector<std::string> record_fields(const uint8_t *body, size_t length);

// The fields as a table of one row (layout in platform/disklog_render.h),
// one column per field, texts UTF-16LE; no row for a record without fields.
std::string field_rows_table(const std::vector<std::string> &fields);
