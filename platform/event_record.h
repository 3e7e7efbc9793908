// The binary event record: the form in which every event travels to the
// daemon's queue, into its event store and in IPC error replies. Fields are
// little-endian; strings are UTF-16LE with a 2-byte terminator; offsets
// count from the start of the record (0 = absent).
#pragma once

#include <cstddef>

#include "platform/buffer.h"
#include "platform/event_log_args.h"
#include "platform/types.h"

struct _WARNING_LOG_RECORD_HEADER_VER2 {
  u32 header_size;  // 28 for a parameter record, 24 for a text record
  u32 app_id;
  u32 severity;
  u32 body_offset;  // parameter block or message text
  u32 user_offset;
  u32 second_offset;  // an empty string
  u32 kind;
};
static_assert(sizeof(_WARNING_LOG_RECORD_HEADER_VER2) == 28, "record header layout");

// Header of the parameter block, the body of a parameter record.
struct PARAM_STRING {
  u32 header_size;  // 16
  u32 size;         // header and parameter string
  u32 event_id;
  u32 string_offset;  // within the block: 16, or 0 without a string
};
static_assert(sizeof(PARAM_STRING) == 16, "parameter block layout");

enum : u32 {
  EVENT_RECORD_TEXT = 0,
  EVENT_RECORD_PARAM = 1,
  EVENT_RECORD_PARAM_HEADER = 28,
  EVENT_RECORD_TEXT_HEADER = 24,
};

// A new buffer holding a parameter record (BufferFree it); NULL when memory
// runs out.
buffer *event_log_build_record(u32 app_id, u32 severity_flags, u32 event_id,
                               const EventLogArgBase *a1 = nullptr,
                               const EventLogArgBase *a2 = nullptr,
                               const EventLogArgBase *a3 = nullptr,
                               const EventLogArgBase *a4 = nullptr,
                               const EventLogArgBase *a5 = nullptr,
                               const EventLogArgBase *a6 = nullptr,
                               const EventLogArgBase *a7 = nullptr);
// The same with the severity of the class.
buffer *event_log_build_record_for_class(u32 app_id, u32 cls, u32 event_id,
                                         const EventLogArgBase *a1 = nullptr,
                                         const EventLogArgBase *a2 = nullptr,
                                         const EventLogArgBase *a3 = nullptr,
                                         const EventLogArgBase *a4 = nullptr,
                                         const EventLogArgBase *a5 = nullptr,
                                         const EventLogArgBase *a6 = nullptr,
                                         const EventLogArgBase *a7 = nullptr);
// A new buffer holding a text record; NULL when memory runs out.
buffer *event_log_build_text_record(u32 app_id, u32 severity_flags, const char *text);

// Name of the process's real user (the id in decimal without an entry), a
// heap copy the caller frees; NULL when memory runs out.
char *event_user_name();

// The record rendered into lines of "name: value\n" (parts as asked), in
// the locale's charset; an empty buffer when the record has no rendering,
// NULL when memory runs out.
buffer *event_record_text(const void *record, size_t length, int with_names, int with_values);
buffer *event_record_values_text(const void *record, size_t length);
