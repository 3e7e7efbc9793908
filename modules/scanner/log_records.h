// The companion's disk-log records: the threat record it hands the host for
// each detection it reports, and the log services over such records
// (decode into value tables, the encode answer, the log texts).
#pragma once

#include <string>

#include "modules/scanner/records.h"

// The threat record of detection index of object: {u32 total size, u32
// code, u32 5} then five NUL-terminated UTF-16 texts: object name,
// detection-data version, threat, action, information.
std::string scanner_threat_record(const Object *object, size_t index);

// 4017 (object, buffer, u64 *size): the record of the detection being
// reported; 11003 with the size when the buffer is missing or too small.
uint32_t scanner_threat_record_op(Object *object, void *buffer, uint64_t *size);

// 4033 with a body: its value table into out (capacity bytes); 7009 with
// the size needed in word 0; 7010 for a body that is not ours. A
// scan-start body (0x10004) gives one entry: the "VALUE" of the elements
// named "PATHS", "TOTAL", "INFECTED", "CLEANED" and "STATUS" of its XML
// document, or its text lines.
uint32_t scanner_log_decode(uint32_t kind, uint32_t variant, const void *body, uint64_t length,
                            void *out, uint64_t capacity);

// 4032 (log id, number, u16 *out, u64 units): the column texts of logs 1
// and 3 as a "Name=index,..." list.
uint32_t scanner_log_text(uint32_t log_id, uint32_t number, uint16_t *out, uint64_t units);
