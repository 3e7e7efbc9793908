// The writing entry points: parameter events, text events and records
// built elsewhere.
#include <cstdarg>

#include "platform/event_log.h"
#include "platform/event_record.h"
#include "platform/strformat.h"

namespace {
constexpr size_t kTextSize = 8192;
}

// The class mask does not hold back standard error: while that sink is enabled and targeted, a
// class outside the mask still passes. Checked before any formatting or record building, so
// unwanted events cost little.
bool event_log_class_wanted(u32 targets, u32 cls) {
  return (cls & log_zorvs_s.class_mask) ||
         ((targets & EVENT_TARGET_STDERR) && log_zorvs_s.stderr_enabled);
}

void event_log_write(u32 targets, u32 cls, u32 event_id, const EventLogArgBase *a1,
                     const EventLogArgBase *a2, const EventLogArgBase *a3,
                     const EventLogArgBase *a4, const EventLogArgBase *a5,
                     const EventLogArgBase *a6, const EventLogArgBase *a7) {
  if (!event_log_class_wanted(targets, cls)) return;
  buffer *rec = event_log_build_record_for_class(log_zorvs_s.app_id, cls, event_id, a1, a2, a3, a4,
                                                 a5, a6, a7);
  if (!rec) {
    // Out of memory: the id at least reaches standard error.
    char id[16];
    // "0x", eight digits and the terminator take 11 of the 16 bytes.
    StrPrintf(id, sizeof id, "0x%08X", event_id);
    event_log_stderr_write(targets, cls, event_log_get_thread_tag(), id);
    return;
  }
  // No text exists yet for a parameter event, hence NULL; event_log_write_text hands over its
  // formatted text. The record is freed only after the dispatch returns.
  event_log_dispatch(targets, cls, BufferData(rec), BufferLength(rec), nullptr);
  BufferFree(rec);
}

void event_log_write_text(u32 targets, u32 cls, const char *fmt, va_list ap) {
  if (!event_log_class_wanted(targets, cls)) return;
  char text[kTextSize];
  // Uses up ap; va_end stays with the function that called va_start.
  StrVFormat(text, sizeof text, fmt, ap);
  buffer *rec = event_log_build_text_record(log_zorvs_s.app_id, event_class_severity(cls), text);
  if (!rec) {
    // The text is already formatted on the stack, so running out of memory for the record does not
    // lose it on standard error.
    event_log_stderr_write(targets, cls, event_log_get_thread_tag(), text);
    return;
  }
  event_log_dispatch(targets, cls, BufferData(rec), BufferLength(rec), text);
  BufferFree(rec);
}

void event_log_vprintf(u32 targets, u32 cls, const char *, const char *fmt, va_list ap) {
  event_log_write_text(targets, cls, fmt, ap);
}

void event_log_printf(u32 targets, u32 cls, const char *ignored, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  event_log_vprintf(targets, cls, ignored, fmt, ap);
  va_end(ap);
}

// Makes no event_log_class_wanted check of its own, and the record stays the caller's to free.
void event_log_write_record(u32 targets, u32 cls, const void *record, size_t length) {
  event_log_dispatch(targets, cls, record, length, nullptr);
}
