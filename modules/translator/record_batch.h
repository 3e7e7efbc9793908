// Batches of disk-log record images as the daemon hands them over for the
// management agent: records laid end to end, named by a list of offsets
// ended by 0xFFFFFFFF. Each image is a 36-byte header {magic 0x638BCFDC,
// total length, header length, kind, id, u64 time, flags, value} and its
// body. The text is one line per record: "type <type> record <id> kind
// 0x<kind>: <body>", the body as the log's rows show it (events, antispam
// records, the raw logs' fields) or by its size; a batch without records
// says so.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// Whether the list names a batch: no records, or a record image first.
bool record_batch_named(const uint8_t *batch, size_t length, const uint32_t *offsets);

// The text of the batch; false when an offset or a record runs outside it.
bool record_batch_text(uint32_t type, const uint8_t *batch, size_t length,
                       const uint32_t *offsets, std::string *text);
