// The in-memory index of live records, indexed reads, and detection of
// another writer's changes through the file header's times.
#include <cstring>

#include "daemon/logs/disklog_store_internal.h"
#include "platform/lasterr.h"

namespace {

// Walks on from the scan position, adding live records. A header that
// cannot be read fails a rebuild and starts one otherwise (*rebuilt).
bool update_index(disklog_store *store, bool rebuilding, bool *rebuilt) {
  const disklog_file_header &h = store->header;
  if (h.record_count == 0) return true;
  // index_scan_pos outlives the call, so a refresh after an append reads only the new records.
  while (store->index_scan_pos < h.end_of_data) {
    disklog_record_header rec;
    if (!disklog_store_read_header_at(store, store->index_scan_pos, -1, &rec)) {
      // A rebuild comes back here with rebuilding set, so a second failure ends in false instead
      // of recursing again.
      if (rebuilding) return false;
      *rebuilt = true;
      return disklog_rebuild_index(store);
    }
    // An id the header does not count yet ends the walk without an error. The position stays on
    // that record, so a later call with a higher count resumes there.
    if (rec.id >= h.record_count) break;
    if (!(rec.flags & DISKLOG_RECORD_DELETED)) {
      const long n = store->index.GetSize();
      // The comma sets the last error and then yields false. The scan position has not moved, so
      // the record is not skipped by a later walk.
      if (!store->index.SetSize(n + 1)) return disklog_result(QOR_E_NOMEM), false;
      store->index[n] = {rec.id, rec.kind, store->index_scan_pos};
    }
    // Deleted records are stepped over too; they only get no entry.
    store->index_scan_pos += rec.total_length;
  }
  return true;
}

// The record of index entry position, rebuilding the index once when the
// entry no longer matches the file: 0, 6, 7 or 10.
int locate(disklog_store *store, u32 position, disklog_record_header *rec, u64 *offset) {
  if (!(store->open_flags & DISKLOG_OPEN_INDEXED)) return disklog_result(QOR_E_INVALID_ARG);
  // The first pass trusts the entry; the second, after a rebuild, looks the position up afresh.
  // The bound is tested on both passes because the rebuild may have left fewer entries.
  for (int attempt = 0;; ++attempt) {
    if (position >= static_cast<u64>(store->index.GetSize())) return disklog_result(QOR_E_EOF);
    const _DISKLOG_INDEX_RECORD entry = store->index[position];
    // Passing the entry's id rejects an offset that now holds a record with another id.
    if (disklog_store_read_header_at(store, entry.offset, entry.id, rec)) {
      *offset = entry.offset;
      return 0;
    }
    if (attempt > 0 || !disklog_rebuild_index(store)) return disklog_result(QOR_E_CORRUPTED);
  }
}

}  // namespace

// The walk restarts right after the file header. On failure the partial index is emptied and
// index_built stays false, which makes the next refresh try again.
bool disklog_rebuild_index(disklog_store *store) {
  store->index_scan_pos = store->header.header_length;
  store->index.SetSize(0, store->header.record_count / 16);
  bool rebuilt = false;
  store->index_built = update_index(store, true, &rebuilt);
  if (!store->index_built) store->index.SetSize(0);
  return store->index_built;
}

// Compares only; store->header is left alone, so asking twice gives the same answer until a
// refresh takes the new header over. The caller holds the file's header in *disk_header even when
// nothing changed.
bool disklog_store_changed_on_disk(disklog_store *store, u8 *flags_changed,
                                   disklog_file_header *disk_header) {
  if (flags_changed) *flags_changed = 0;
  if (!store || !disk_header) return false;
  DisklogLock lock(store);
  if (qor_file_flush(store->file) != 0) return false;
  u8 raw[DISKLOG_FILE_HEADER_SIZE] = {};
  const i64 n = disklog_read_at(store->file, 0, raw, sizeof raw);
  if (n < 8) return false;
  disklog_file_header disk = disklog_decode_file_header(raw);
  // A 52-byte header is followed directly by record data, which the 56-byte read picked up.
  // Clearing the tail and decoding again keeps those bytes out of file_flags.
  if (disk.magic == DISKLOG_FILE_MAGIC && disk.header_length < DISKLOG_FILE_HEADER_SIZE) {
    memset(raw + disk.header_length, 0, DISKLOG_FILE_HEADER_SIZE - disk.header_length);
    disk = disklog_decode_file_header(raw);
  }
  *disk_header = disk;
  // Any difference counts, not only a later time. A flag change is reported only when last_write
  // differs as well.
  if (disk.last_write == store->header.last_write) return false;
  if (flags_changed) *flags_changed = disk.last_flag_change != store->header.last_flag_change;
  return true;
}

bool disklog_store_check_changed(disklog_store *store, u8 *flags_changed) {
  disklog_file_header disk;
  return disklog_store_changed_on_disk(store, flags_changed, &disk);
}

bool disklog_store_refresh(disklog_store *store) {
  if (!store) return false;
  // disklog_store_changed_on_disk takes the lock again, and callers such as
  // disklog_store_index_count already hold it, so the lock must allow nesting within one thread.
  DisklogLock lock(store);
  u8 flags_changed = 0;
  disklog_file_header disk;
  bool changed = disklog_store_changed_on_disk(store, &flags_changed, &disk);
  // A writer holds the file's only write lock: its own header is never
  // older than the file's, and may be ahead of it.
  if (changed && !(store->open_flags & DISKLOG_OPEN_WRITE)) {
    // A header that does not fit the file's present size is not adopted, and changed is cleared so
    // that its flag time triggers no rebuild.
    if (disklog_file_header_usable(disk, qor_file_get_size(store->file)))
      store->header = disk;
    else
      changed = false;
  }
  // Appends leave existing entries valid, so they only extend the index. A flag change may have
  // deleted a record that is already listed, which only a full walk removes.
  if (!store->index_built || (changed && flags_changed)) return disklog_rebuild_index(store);
  bool rebuilt = false;
  update_index(store, false, &rebuilt);
  return rebuilt;
}

int disklog_store_enable_index(disklog_store *store) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  if (store->open_flags & DISKLOG_OPEN_INDEXED) return 0;
  // The flag is set only after the index was built, so a failed call leaves the store unindexed
  // and locate keeps refusing it.
  if (!disklog_rebuild_index(store)) return disklog_result(QOR_E_UNSPEC);
  store->open_flags |= DISKLOG_OPEN_INDEXED;
  return 0;
}

u32 disklog_store_index_count(disklog_store *store) {
  if (!store) return 0;
  DisklogLock lock(store);
  disklog_store_refresh(store);
  return (store->open_flags & DISKLOG_OPEN_INDEXED) ? static_cast<u32>(store->index.GetSize()) : 0;
}

int disklog_store_get_index_entry(disklog_store *store, u32 position, u64 *offset, u32 *kind,
                                  u32 *id) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  _DISKLOG_INDEX_RECORD entry;
  // No refresh happens here: positions refer to the index as last updated, for instance by
  // disklog_store_index_count. With no entries, position 0 yields the start of the data, such as
  // 56 after a 56-byte header, with kind and id 0.
  if (position < static_cast<u64>(store->index.GetSize()))
    entry = store->index[position];
  else if (position == 0)
    entry = {0, 0, store->header.header_length};
  else
    return disklog_result(QOR_E_UNSPEC);
  if (offset) *offset = entry.offset;
  if (kind) *kind = entry.kind;
  if (id) *id = entry.id;
  return 0;
}

int disklog_store_read_indexed_payload(disklog_store *store, u32 position, u32 *kind,
                                       void *buffer, u32 *size, u64 *time, u32 *value) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  disklog_record_header rec{};
  u64 offset = 0;
  const int rc = locate(store, position, &rec, &offset);
  if (rc != 0) return rc;
  // These are filled before the buffer is looked at, so a null buffer asks for the metadata alone,
  // and a buffer that is too small still gets them.
  if (kind) *kind = rec.kind;
  if (time) *time = rec.time;
  if (value) *value = rec.value;
  if (!buffer) return 0;
  // The header check has ensured header_length <= total_length. A 38-byte record with a 36-byte
  // header gives a 2-byte payload.
  return disklog_read_sized(store, offset + rec.header_length, buffer, size,
                            rec.total_length - rec.header_length);
}

int disklog_store_read_indexed_record(disklog_store *store, u32 position, void *buffer,
                                      u32 *size) {
  if (!store || !size) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  disklog_record_header rec{};
  u64 offset = 0;
  const int rc = locate(store, position, &rec, &offset);
  if (rc != 0) return rc;
  // A null buffer is a size query: the caller learns the full length, header included.
  if (!buffer) {
    *size = rec.total_length;
    return 0;
  }
  return disklog_read_sized(store, offset, buffer, size, rec.total_length);
}
