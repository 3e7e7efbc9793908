// Clearing and compacting a disk-log store. Compaction writes the live
// records into a new file beside the log and puts it in the log's place by
// an atomic rename, so that a failure at any step leaves the log as it was.
#include <unistd.h>

#include <cstdlib>

#include "daemon/logs/disklog_store_internal.h"
#include "platform/lasterr.h"

namespace {

constexpr size_t kPathSize = 4096;

// Keeps an index that was built in step with a renumbered file: false when
// that fails.
bool reindex(disklog_store *store) {
  if (!store->index_built && !(store->open_flags & DISKLOG_OPEN_INDEXED)) return true;
  return disklog_rebuild_index(store);
}

// Appends every live record of store to fresh, keeping kind, time, flags
// and value: 0 or 4.
int copy_live(disklog_store *store, disklog_store *fresh) {
  DisklogLock lock(fresh);
  u32 capacity = DISKLOG_WRITE_BUFFER_SIZE;
  u8 *payload = static_cast<u8 *>(malloc(capacity));
  if (!payload) capacity = 0;
  DisklogWalk walk = disklog_walk_start(store);
  disklog_record_header rec;
  u64 offset;
  int rc;
  while ((rc = disklog_walk_next(store, &walk, &rec, &offset)) == 0) {
    if (rec.flags & DISKLOG_RECORD_DELETED) continue;
    const u32 length = rec.total_length - rec.header_length;
    if (!disklog_reserve(&payload, &capacity, length) ||
        disklog_read_at(store->file, offset + rec.header_length, payload, length) !=
            static_cast<i64>(length) ||
        disklog_append_exact(fresh, rec.kind, payload, length, rec.time, rec.flags, nullptr,
                             rec.value) < 0) {
      rc = QOR_E_WRITE;
      break;
    }
  }
  free(payload);
  return rc == QOR_E_EOF ? 0 : static_cast<int>(QOR_E_WRITE);
}

// Gives the new file the log's mode and owner, and makes its contents
// durable before it replaces the log.
bool settle(disklog_store *store, disklog_store *fresh) {
  qor_unix_attrs attrs, own;
  size_t size = sizeof attrs, own_size = sizeof own;
  if (qor_file_get_unix_attrs(store->file, &attrs, &size) != 0 ||
      qor_file_get_unix_attrs(fresh->file, &own, &own_size) != 0)
    return false;
  attrs.atime_sec = own.atime_sec;
  attrs.atime_nsec = own.atime_nsec;
  attrs.mtime_sec = own.mtime_sec;
  attrs.mtime_nsec = own.mtime_nsec;
  if (qor_file_set_unix_attrs(fresh->file, &attrs, sizeof attrs) != 0) return false;
  const int fd = qor_file_get_fd(fresh->file);
  return fd >= 0 && fsync(fd) == 0;
}

// Builds the compacted file at temp_path and puts it in the log's place.
int replace_compacted(disklog_store *store, const char *temp_path) {
  disklog_store *fresh = disklog_store_open(temp_path, DISKLOG_OPEN_WRITE | DISKLOG_OPEN_BUFFERED);
  if (!fresh) return QOR_E_WRITE;
  int rc = copy_live(store, fresh);
  if (rc == 0) {
    // Ids start again at 0; the value sequence and the file's own flags and
    // created time go on.
    disklog_file_header &h = fresh->header;
    h.created = store->header.created;
    h.next_value = store->header.next_value;
    h.file_flags = store->header.file_flags;
    h.last_write = h.last_flag_change = disklog_stamp(store);
    if (disklog_store_flush(fresh, true) != 0 || !settle(store, fresh) ||
        qor_file_rename(temp_path, nullptr, store->path, nullptr, QOR_RENAME_REPLACE) != 0) {
      rc = QOR_E_WRITE;
    } else {
      // The new file keeps the write lock that its opening took.
      qor_file_close(store->file);
      store->file = fresh->file;
      fresh->file = nullptr;
      store->header = fresh->header;
      reindex(store);
    }
  }
  disklog_store_close(fresh);
  return rc;
}

}  // namespace

int disklog_store_clear(disklog_store *store) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  disklog_file_header &h = store->header;
  h.header_length = DISKLOG_FILE_HEADER_SIZE;
  h.record_count = 0;
  h.end_of_data = DISKLOG_FILE_HEADER_SIZE;
  h.deleted_count = 0;
  h.last_write = h.last_flag_change = disklog_stamp(store);
  // Buffered records are part of what is cleared.
  store->write_used = 0;
  if (disklog_write_file_header(store) != 0 ||
      qor_file_truncate(store->file, DISKLOG_FILE_HEADER_SIZE) != 0)
    return disklog_result(QOR_E_WRITE);
  return reindex(store) ? 0 : disklog_result(QOR_E_WRITE);
}

int disklog_store_compact(disklog_store *store) {
  if (!store || !(store->open_flags & DISKLOG_OPEN_WRITE))
    return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  if (disklog_flush_locked(store, false) != 0) return disklog_result(QOR_E_WRITE);
  char temp_path[kPathSize];
  const int made =
      qor_mkstemp_path("NL", temp_path, sizeof temp_path, disklog_parent_dir(store->path).c_str());
  if (made < 0) return disklog_result(QOR_E_WRITE);
  close(made);
  const int rc = replace_compacted(store, temp_path);
  if (rc != 0) qor_file_delete(temp_path, nullptr);
  return disklog_result(rc);
}
