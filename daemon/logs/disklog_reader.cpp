// The growing-buffer reader over disklog_store_read_next.
#include "daemon/logs/disklog_reader.h"

#include <cstdlib>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/qor_time.h"

namespace {

// Reads a store record by record into one heap buffer that the caller keeps between calls, so a
// whole log needs few allocations. The length-returning call wraps the bool one, which allocates,
// reads, grows and retries once, then fills the outputs. End of log and failure both come back as
// false, but only a failure is logged.
constexpr u32 kReadFailedEvent = 0x1510005A;
constexpr u32 kFirstCapacity = 1024;
constexpr int kBufferTooSmall = 8;
constexpr int kNoMoreRecords = 6;

}  // namespace

u32 disklog_read_next(disklog_store *store, u32 *kind, u64 *time, u32 *record_id, bool *deleted,
                      void **buffer, u32 *capacity) {
  u32 length = 0;
  return disklog_read_record(store, kind, time, record_id, deleted, buffer, capacity, &length)
             ? length
             : 0;
}

bool disklog_read_record(disklog_store *store, u32 *kind, u64 *time, u32 *record_id,
                         bool *deleted, void **buffer, u32 *capacity, u32 *length) {
  if (*capacity == 0) {
    void *fresh = realloc(*buffer, kFirstCapacity);
    if (!fresh) qor_out_of_memory();
    *buffer = fresh;
    *capacity = kFirstCapacity;
  }
  u32 record_kind = 0;
  u64 ticks = 0;
  u32 value = 0;
  u8 is_deleted = 0;
  // Goes in as the room in the buffer and comes back as the body length, or as the length needed
  // when the buffer is too small.
  u32 size = *capacity;
  int rc = disklog_store_read_next(store, &record_kind, *buffer, &size, &ticks, &value,
                                   &is_deleted);
  // The retry counts on the short read having left the cursor on the same record. With 1024 bytes
  // of room and a 3000-byte body, the buffer grows to 3000 and the second call fills it.
  if (rc == kBufferTooSmall && size > *capacity) {
    void *grown = realloc(*buffer, size);
    if (!grown) qor_out_of_memory();
    *buffer = grown;
    *capacity = size;
    rc = disklog_store_read_next(store, &record_kind, *buffer, &size, &ticks, &value,
                                 &is_deleted);
  }
  if (rc == kNoMoreRecords) return false;
  if (rc != 0) {
    qor_lasterr_set(QOR_KIND_OWN, rc);
    const EventLogArg file("File", "disklog");
    const EventLogArgQorError reason("Reason", qor_lasterr_code());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kReadFailedEvent, &file, &reason);
    return false;
  }
  if (kind) *kind = record_kind;
  if (time) *time = static_cast<u64>(qor_filetime_to_unix(ticks));
  if (record_id) *record_id = value;
  if (deleted) *deleted = is_deleted != 0;
  *length = size;
  return true;
}
