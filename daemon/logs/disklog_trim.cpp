// Trimming a disk-log store to an age and a size, with the records it
// deletes optionally copied into an archive store.
#include <cstdlib>

#include "daemon/logs/disklog_store_internal.h"
#include "platform/lasterr.h"

namespace {

// One bit per record ordinal: set when this trim deleted the record.
class TrimMap {
 public:
  explicit TrimMap(u32 count)
      : count_(count), bits_(static_cast<u8 *>(calloc(count / 8 + 1, 1))) {}
  ~TrimMap() { free(bits_); }
  TrimMap(const TrimMap &) = delete;
  TrimMap &operator=(const TrimMap &) = delete;

  bool ok() const { return bits_ != nullptr; }
  void set(u32 ordinal) {
    if (ordinal < count_) bits_[ordinal / 8] |= static_cast<u8>(1u << (ordinal % 8));
  }
  bool test(u32 ordinal) const {
    return ordinal < count_ && (bits_[ordinal / 8] & (1u << (ordinal % 8)));
  }

 private:
  u32 count_;
  u8 *bits_;
};

bool live(const disklog_record_header &rec) { return !(rec.flags & DISKLOG_RECORD_DELETED); }

// Marks rec deleted and remembers it in the map.
int delete_marked(disklog_store *store, TrimMap *map, const disklog_record_header &rec,
                  u64 offset, u32 ordinal) {
  const int rc = disklog_set_flags_at(store, rec, offset, DISKLOG_RECORD_DELETED);
  if (rc == 0) map->set(ordinal);
  return rc;
}

// Copies the records this trim deleted into archive, with their kind,
// payload, time and value; the archive's created and last-write times
// become the earliest and latest of the copies.
int archive_deleted(disklog_store *store, const TrimMap &map, disklog_store *archive) {
  DisklogLock archive_lock(archive);
  u8 *payload = nullptr;
  u32 capacity = 0;
  u64 earliest = UINT64_MAX;
  u64 latest = 0;
  u32 archived = 0;
  int rc;
  DisklogWalk walk = disklog_walk_start(store);
  disklog_record_header rec;
  u64 offset;
  for (;;) {
    const u32 ordinal = walk.ordinal;
    rc = disklog_walk_next(store, &walk, &rec, &offset);
    if (rc != 0) break;
    if (live(rec) || !map.test(ordinal)) continue;
    const u32 length = rec.total_length - rec.header_length;
    if (!disklog_reserve(&payload, &capacity, length)) {
      rc = QOR_E_NOMEM;
      break;
    }
    if (disklog_read_at(store->file, offset + rec.header_length, payload, length) !=
            static_cast<i64>(length) ||
        disklog_append_exact(archive, rec.kind, payload, length, rec.time, 0, nullptr,
                             rec.value) < 0) {
      rc = QOR_E_WRITE;
      break;
    }
    if (rec.time < earliest) earliest = rec.time;
    if (rec.time > latest) latest = rec.time;
    ++archived;
  }
  free(payload);
  if (archived > 0) {
    archive->header.created = earliest;
    archive->header.last_write = latest;
  }
  const int flushed = disklog_flush_locked(archive, true);
  if (rc == QOR_E_EOF) rc = flushed;
  return rc;
}

}  // namespace

int disklog_store_trim(disklog_store *store, u64 cutoff, i64 max_size, i64 target_live_size,
                       disklog_store *archive) {
  if (!store || archive == store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  const u32 count = store->header.record_count;
  if (count == 0) return disklog_result(QOR_E_NOTHING_TODO);
  TrimMap map(count);
  if (!map.ok()) return disklog_finish_walk(store, QOR_E_NOMEM);

  // Age: records older than the cutoff go; the size of the others counts.
  i64 live_size = 0;
  bool kept_any = false;
  DisklogWalk first_kept{};
  DisklogWalk walk = disklog_walk_start(store);
  disklog_record_header rec;
  u64 offset;
  int rc;
  for (;;) {
    const DisklogWalk at = walk;
    rc = disklog_walk_next(store, &walk, &rec, &offset);
    if (rc != 0) break;
    if (!live(rec)) continue;
    if (rec.time < cutoff) {
      rc = delete_marked(store, &map, rec, offset, at.ordinal);
      if (rc != 0) return disklog_finish_walk(store, rc);
      continue;
    }
    live_size += rec.total_length;
    if (!kept_any) first_kept = at;
    kept_any = true;
  }
  if (rc != QOR_E_EOF) return disklog_finish_walk(store, rc);

  // Size: the oldest of the remaining records go until the rest fits.
  if (max_size != 0 && kept_any && live_size > target_live_size &&
      disklog_store_file_size(store) > max_size) {
    walk = first_kept;
    while (live_size > target_live_size) {
      const u32 ordinal = walk.ordinal;
      rc = disklog_walk_next(store, &walk, &rec, &offset);
      if (rc == QOR_E_EOF) break;
      if (rc != 0) return disklog_finish_walk(store, rc);
      if (!live(rec)) continue;
      rc = delete_marked(store, &map, rec, offset, ordinal);
      if (rc != 0) return disklog_finish_walk(store, rc);
      live_size -= rec.total_length;
    }
  }

  rc = archive ? archive_deleted(store, map, archive) : 0;
  return disklog_finish_walk(store, rc);
}
