// Sequential and positioned record reads, payload rewrites and record
// flags of a disk-log store.
#include "daemon/logs/disklog_store_internal.h"
#include "platform/lasterr.h"

namespace {

// Null and DISKLOG_NO_DATA both mean no copy, but disklog_store_read_next tells them apart: null
// leaves the cursor in place, DISKLOG_NO_DATA moves it on.
bool wants_data(const void *buffer) { return buffer && buffer != DISKLOG_NO_DATA; }

// The header under the cursor: 0, 6 past the last record, 7 when none is there.
int header_at_cursor(disklog_store *store, disklog_record_header *rec) {
  // The ordinal decides where the walk ends; the offset alone is not compared with the end here.
  // The id of -1 accepts whichever record lies at the cursor.
  if (store->cursor_ordinal >= store->header.record_count) return disklog_result(QOR_E_EOF);
  if (!disklog_store_read_header_at(store, store->cursor_offset, -1, rec))
    return disklog_result(QOR_E_CORRUPTED);
  return 0;
}

// Ordinal and offset must move together. The total length already includes the header, so a 5-byte
// payload after a 36-byte header moves the offset by 41.
void advance(disklog_store *store, const disklog_record_header &rec) {
  store->cursor_ordinal += 1;
  store->cursor_offset += rec.total_length;
}

}  // namespace

// Delivers the whole record, header included, and leaves the cursor where it is, so a caller steps
// on with a skip.
int disklog_store_read_current(disklog_store *store, u8 *delivered, u8 *deleted, u32 *kind,
                               u64 *time, u32 *value, void *buffer, u32 *size) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  disklog_record_header rec;
  const int rc = header_at_cursor(store, &rec);
  if (rc != 0) return rc;
  if (delivered) *delivered = (rec.flags & DISKLOG_RECORD_DELIVERED) ? 1 : 0;
  if (deleted) *deleted = (rec.flags & DISKLOG_RECORD_DELETED) ? 1 : 0;
  if (kind) *kind = rec.kind;
  if (time) *time = rec.time;
  if (value) *value = rec.value;
  // Remembered for disklog_store_skip_marking before the copy is tried, so the record counts as
  // the one last read even when no buffer is given or the buffer is too small.
  store->current_offset = store->cursor_offset;
  store->current_id = rec.id;
  if (!wants_data(buffer)) return 0;
  return disklog_read_sized(store, store->cursor_offset, buffer, size, rec.total_length);
}

// Delivers the payload without the header and advances only after success. A null buffer just
// peeks at the fields.
int disklog_store_read_next(disklog_store *store, u32 *kind, void *buffer, u32 *size, u64 *time,
                            u32 *value, u8 *deleted) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  disklog_record_header rec;
  const int rc = header_at_cursor(store, &rec);
  if (rc != 0) return rc;
  if (kind) *kind = rec.kind;
  if (time) *time = rec.time;
  if (value) *value = rec.value;
  if (deleted) *deleted = (rec.flags & DISKLOG_RECORD_DELETED) ? 1 : 0;
  if (!buffer) return 0;
  if (buffer != DISKLOG_NO_DATA) {
    const int read_rc = disklog_read_sized(store, store->cursor_offset + rec.header_length,
                                           buffer, size, rec.total_length - rec.header_length);
    // Returning before the advance lets the caller try the same record again with a larger buffer.
    if (read_rc != 0) return read_rc;
  }
  advance(store, rec);
  return 0;
}

int disklog_store_read_next_flagless(disklog_store *store, u32 *kind, void *buffer, u32 *size,
                                     u64 *time, u32 *value) {
  return disklog_store_read_next(store, kind, buffer, size, time, value, nullptr);
}

int disklog_store_skip(disklog_store *store) {
  return disklog_store_read_next(store, nullptr, DISKLOG_NO_DATA, nullptr, nullptr, nullptr,
                                 nullptr);
}

// Marks the record that disklog_store_read_current last saw on store, which need not be the one
// under the cursor, and does so through mark_in. The skip then moves store's own cursor.
int disklog_store_skip_marking(disklog_store *store, disklog_store *mark_in, bool mark) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  if (mark && mark_in) {
    u32 id;
    u64 offset;
    {
      // The id and offset are copied out under the lock, which is released before the marking call
      // takes the lock of mark_in, so this function does not hold both.
      DisklogLock lock(store);
      id = store->current_id;
      offset = store->current_offset;
    }
    disklog_store_mark_delivered(mark_in, id, offset);
  }
  return disklog_store_skip(store);
}

void disklog_store_rewind(disklog_store *store) {
  if (!store) return;
  DisklogLock lock(store);
  // The first record starts after the header length that the file itself states, not after a fixed
  // constant.
  store->cursor_offset = store->header.header_length;
  store->cursor_ordinal = 0;
}

// Leaves the cursor and the remembered record untouched, so it can be mixed with a sequential
// walk.
int disklog_store_read_record_at(disklog_store *store, u64 offset, void *buffer, u32 buffer_size,
                                 u32 *size) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  if (offset >= store->header.end_of_data) return disklog_result(QOR_E_EOF);
  disklog_record_header rec;
  if (!disklog_store_read_header_at(store, offset, -1, &rec))
    return disklog_result(QOR_E_CORRUPTED);
  // The size is set before the buffer is judged, so a failed call tells how much is needed: 41
  // bytes offered for a 42-byte record yields 42.
  if (size) *size = rec.total_length;
  if (rec.total_length > buffer_size) return disklog_result(QOR_E_BUFFER_TOO_SMALL);
  if (!buffer) return disklog_result(QOR_E_INVALID_ARG);
  if (disklog_read_at(store->file, offset, buffer, rec.total_length) !=
      static_cast<i64>(rec.total_length))
    return disklog_result(QOR_E_UNSPEC);
  return 0;
}

// Overwrites the payload in place without changing the record's length. Shorter data leaves the
// old tail standing: "XY" over "bravo!" gives "XYavo!".
int disklog_store_rewrite_payload(disklog_store *store, u32 id, u64 offset, const void *data,
                                  u32 length) {
  if (!store || (length > 0 && !data)) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  // A failed flush ends the call before the payload is touched.
  if (disklog_flush_locked(store, false) != 0) return disklog_result(QOR_E_WRITE);
  disklog_record_header rec;
  if (!disklog_store_read_header_at(store, offset, id, &rec)) return disklog_result(QOR_E_READ);
  // Longer data would run into the header of the next record.
  if (length > rec.total_length - rec.header_length)
    return disklog_result(QOR_E_BUFFER_TOO_SMALL);
  if (!disklog_write_at(store->file, offset + rec.header_length, data, length))
    return disklog_result(QOR_E_WRITE);
  store->header.last_write = disklog_stamp(store);
  return disklog_write_file_header(store);
}

// Adds bits and cannot clear any. It expects rec to be the header just read at offset, with the
// store's lock held by the caller, because it writes the whole header back.
int disklog_set_flags_at(disklog_store *store, disklog_record_header rec, u64 offset, u32 bits) {
  const u32 old_flags = rec.flags;
  rec.flags |= bits;
  // Bits that are already set cost no write and leave the time stamps alone.
  if (rec.flags == old_flags) return 0;
  u8 raw[DISKLOG_RECORD_HEADER_SIZE];
  disklog_encode_record_header(rec, raw);
  if (!disklog_write_at(store->file, offset, raw, sizeof raw)) return disklog_result(QOR_E_WRITE);
  // Only the header in memory changes here; unlike a payload rewrite, this does not write it to
  // the file.
  store->header.last_write = store->header.last_flag_change = disklog_stamp(store);
  // Counts the change from not deleted to deleted, so marking the same record twice adds one.
  if ((rec.flags & DISKLOG_RECORD_DELETED) && !(old_flags & DISKLOG_RECORD_DELETED))
    store->header.deleted_count += 1;
  return 0;
}

int disklog_store_set_flags(disklog_store *store, u32 id, u64 offset, u32 bits) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  if (id > store->header.record_count) return disklog_result(QOR_E_EOF);
  disklog_record_header rec;
  // Id and offset must name the same record; a mismatch is refused as corrupted instead of
  // flagging a different record.
  if (!disklog_store_read_header_at(store, offset, id, &rec))
    return disklog_result(QOR_E_CORRUPTED);
  return disklog_set_flags_at(store, rec, offset, bits);
}

int disklog_store_mark_deleted(disklog_store *store, u32 id, u64 offset) {
  return disklog_store_set_flags(store, id, offset, DISKLOG_RECORD_DELETED);
}

int disklog_store_mark_delivered(disklog_store *store, u32 id, u64 offset) {
  return disklog_store_set_flags(store, id, offset, DISKLOG_RECORD_DELIVERED);
}

// False also covers a null store, an id out of range and a header that does not match, so it does
// not prove that an undelivered record exists.
bool disklog_store_is_delivered(disklog_store *store, u32 id, u64 offset) {
  if (!store) return false;
  DisklogLock lock(store);
  disklog_record_header rec;
  if (id > store->header.record_count || !disklog_store_read_header_at(store, offset, id, &rec))
    return false;
  return rec.flags & DISKLOG_RECORD_DELIVERED;
}
