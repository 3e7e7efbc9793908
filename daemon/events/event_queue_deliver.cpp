// One message of the event queue as the receiver reads it: a 20-byte
// header {u32 targets, u32 class, u64 thread tag, u32 body offset} and a
// binary event record.
#include <cstring>

#include "daemon/events/event_queue.h"
#include "daemon/logs/disklog_table.h"
#include "engine/translate/translator.h"
#include "platform/buffer.h"
#include "platform/event_log.h"
#include "platform/event_record.h"

namespace {

constexpr u32 kMessageRejectedEvent = 0x15100044;

template <typename T>
T field_at(const char *text, size_t offset) {
  T value;
  memcpy(&value, text + offset, sizeof value);
  return value;
}

}  // namespace

void event_queue_deliver(const void *message, size_t size) {
  const char *text = static_cast<const char *>(message);
  if (size < EVENT_QUEUE_HEADER || size > EVENT_QUEUE_TEXT_MAX ||
      field_at<u32>(text, 16) != EVENT_QUEUE_HEADER) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kMessageRejectedEvent);
    return;
  }
  const u32 targets = field_at<u32>(text, 0);
  const u32 cls = field_at<u32>(text, 4);
  const u64 tag = field_at<u64>(text, 8);
  const char *record = text + EVENT_QUEUE_HEADER;
  const u32 length = static_cast<u32>(size - EVENT_QUEUE_HEADER);
  translator_take_unlocalized();  // only this record's report counts
  buffer *shown = event_record_text(record, length, 1, 1);
  if (shown && *BufferCStr(shown)) {
    event_log_syslog_write_buffer(targets, cls, tag, shown);
  } else if (const char *line = translator_take_unlocalized()) {
    // This thread's own report of the failed rendering reached standard
    // error only; without it the event would leave no line at all.
    event_log_syslog_write(targets, EVENT_CLASS_ERROR, tag, line);
  }
  BufferFree(shown);
  if (targets & EVENT_TARGET_STORE) disklog_write(DISKLOG_SLOT_EVENTS, record, length);
}
