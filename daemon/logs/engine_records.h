// Records whose bodies only the scanning engine understands (threats, scan
// starts): the engine's encode, decode and log-text services, the decoded
// value table, and the two renderings clients receive from them: the
// expanded entries of a record list and the scan-log rendering.
#pragma once

#include <string>
#include <vector>

#include "platform/buffer.h"
#include "platform/types.h"

struct _t_zorvs_scanner_;

// Engine results the logs act on.
enum : u32 {
  ENGINE_LOG_BUFFER_SMALL = 7009,
  ENGINE_LOG_BODY_UNCHANGED = 3104,
};

// Record kinds the engine decodes.
enum : u32 {
  DISKLOG_KIND_THREAT = 0x10001,
  DISKLOG_KIND_SCAN_START = 0x10004,
};

// The engine the logs use: the daemon's scanner, once it is loaded.
void disklog_engine_set(_t_zorvs_scanner_ *scanner);
_t_zorvs_scanner_ *disklog_engine();

// One record entry as clients receive it: the seven words of the entry
// header (time low, time high, record number, value, flags, data length,
// reserved), the log type, an optional name and the body.
struct disklog_record_view {
  u32 words[7];
  u32 variant;
  const char *name;
  const void *body;
};
constexpr u32 DISKLOG_ENTRY_HEADER_SIZE = 28;

// A decoded record: entries of values, each entry with its value word.
struct log_value_entry {
  u32 value_word;
  std::vector<std::u16string> values;
};
struct log_value_table {
  u32 values_per_entry;
  std::vector<log_value_entry> entries;
};

// Checks and reads a value table of size bytes as the engine wrote it.
// Refused (false) unless the table's own size fits the block and every
// entry offset, value offset and value terminator lies inside it.
bool log_value_table_parse(const void *block, size_t size, log_value_table *out);

// Engine encoding of a body into out (*capacity bytes): the engine's result.
u32 engine_log_encode(_t_zorvs_scanner_ *scanner, u32 log_id, u32 kind, const void *body,
                      u32 length, void *out, u32 *capacity);
// The decoded body (delete it), or none; a failure writes event 0x15100060.
log_value_table *engine_log_decode(_t_zorvs_scanner_ *scanner, u32 log_id, u32 kind, u32 variant,
                                   const void *body, u32 length);
// Text number of a log as a new block (free it) of *size bytes, or none.
char *engine_log_get_text(u32 log_id, u32 number, u32 *size);

// The value converted to text (at most 4096 bytes), with and without its NUL.
void append_value_text(buffer *out, const std::u16string &value);
void append_value_text_raw(buffer *out, const std::u16string &value);

// Appends the expanded entries of one record (one per decoded entry), or a
// bare header when the body does not decode.
void disklog_expand_record(buffer *out, disklog_record_view *view, u32 log_id, u32 kind,
                           u32 variant);
// The same for values already decoded (none: the bare header).
void disklog_expand_values(buffer *out, disklog_record_view *view, const log_value_table *table);
// Appends the scan-log rendering of one record: for threats the value word
// and text of every value.
void disklog_format_record(buffer *out, u32 kind, u64 time, u32 record_id, const void *body,
                           u32 length);
// The threat rendering of values already decoded.
void disklog_format_values(buffer *out, const log_value_table *table);
