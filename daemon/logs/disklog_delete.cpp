// Deletion walks of a disk-log store: by age, by record value, by a list
// of (id, offset) pairs and by a caller's predicate. Deleting only sets the
// record's deleted flag; each walk writes the file header when it ends.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "daemon/logs/disklog_store_internal.h"
#include "platform/lasterr.h"

namespace {

// Picks records of a store and flags them, holding the store's lock for the whole run. The walks
// by age and by predicate step with disklog_walk_next and stop at the first failure, while those
// by value and by list flush first, go on past a record that fails and report the last failure.
// Once marking has begun they all leave through disklog_finish_walk, so records flagged before an
// error stay flagged and are still flushed.
constexpr u32 kPredicateBuffer = 2048;

bool live(const disklog_record_header &rec) { return !(rec.flags & DISKLOG_RECORD_DELETED); }

// Sorted copy of a value list for lookups; a linear search stands in when
// the copy cannot be made.
class ValueSet {
 public:
  ValueSet(u32 count, const u32 *values) : count_(count), values_(values) {
    // The extra byte keeps the request above zero when count is 0, so a null result can only mean
    // that memory ran out.
    sorted_ = static_cast<u32 *>(malloc(static_cast<size_t>(count) * sizeof(u32) + 1));
    if (!sorted_) return;
    if (count) memcpy(sorted_, values, count * sizeof(u32));
    std::sort(sorted_, sorted_ + count);
  }
  ~ValueSet() { free(sorted_); }
  ValueSet(const ValueSet &) = delete;
  ValueSet &operator=(const ValueSet &) = delete;

  bool contains(u32 value) const {
    if (sorted_) return std::binary_search(sorted_, sorted_ + count_, value);
    return std::find(values_, values_ + count_, value) != values_ + count_;
  }

 private:
  u32 count_;
  // Borrowed, not copied: the caller's array must outlive the set, because the linear search reads
  // it.
  const u32 *values_;
  u32 *sorted_;
};

}  // namespace

// Expects the store's lock to be held. The flush runs even after a failed walk, but the walk's
// error is the one returned; a flush error shows only when the walk went well.
int disklog_finish_walk(disklog_store *store, int rc) {
  const int flushed = disklog_flush_locked(store, true);
  return disklog_result(rc != 0 ? rc : flushed);
}

int disklog_store_delete_older_than(disklog_store *store, u64 cutoff) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  if (store->header.record_count == 0) return disklog_result(QOR_E_NOTHING_TODO);
  DisklogWalk walk = disklog_walk_start(store);
  disklog_record_header rec;
  u64 offset;
  int rc;
  while ((rc = disklog_walk_next(store, &walk, &rec, &offset)) == 0) {
    // The limit is exclusive: with a cutoff of 1000, a record of time 999 is marked and one of
    // time 1000 stays.
    if (!live(rec) || rec.time >= cutoff) continue;
    rc = disklog_set_flags_at(store, rec, offset, DISKLOG_RECORD_DELETED);
    if (rc != 0) break;
  }
  // Reaching the end of the records is the normal way out of the loop, so that code becomes
  // success.
  return disklog_finish_walk(store, rc == QOR_E_EOF ? 0 : rc);
}

int disklog_store_delete_values(disklog_store *store, u32 count, const u32 *values) {
  if (!store || !values) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  // Pending writes go out first, without the header; if that fails, nothing is marked.
  if (disklog_flush_locked(store, false) != 0) return disklog_result(QOR_E_WRITE);
  const ValueSet wanted(count, values);
  int rc = 0;
  // Unlike the other walks this one ends quietly where the records end.
  disklog_record_header rec;
  // Offsets follow from the lengths: with a file header of 64 bytes and records of 100 and 50, the
  // walk reads at 64, 164 and 214.
  for (u64 offset = store->header.header_length;
       disklog_store_read_header_at(store, offset, -1, &rec); offset += rec.total_length) {
    if (!wanted.contains(rec.value)) continue;
    const int marked = disklog_set_flags_at(store, rec, offset, DISKLOG_RECORD_DELETED);
    if (marked != 0) rc = marked;
  }
  return disklog_finish_walk(store, rc);
}

// ids and offsets run in parallel, and both need count elements; pair i names one record.
int disklog_store_delete_list(disklog_store *store, u32 count, const u32 *ids,
                              const u64 *offsets) {
  if (!store || !ids || !offsets) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  if (disklog_flush_locked(store, false) != 0) return disklog_result(QOR_E_WRITE);
  int rc = 0;
  for (u32 i = 0; i < count; ++i) {
    const int marked = disklog_store_mark_deleted(store, ids[i], offsets[i]);
    if (marked != 0) rc = marked;
  }
  return disklog_finish_walk(store, rc);
}

int disklog_store_delete_where(disklog_store *store, u64 cutoff, disklog_predicate predicate) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  // With neither a limit nor a predicate every live record would match, so the call is turned
  // down. Given both, a record must pass both.
  if (cutoff == 0 && !predicate) return disklog_result(QOR_E_NOTHING_TODO);
  DisklogLock lock(store);
  if (store->header.record_count == 0) return disklog_result(QOR_E_NOTHING_TODO);
  u8 *payload = static_cast<u8 *>(malloc(kPredicateBuffer));
  if (!payload) return disklog_result(QOR_E_NOMEM);
  u32 capacity = kPredicateBuffer;
  DisklogWalk walk = disklog_walk_start(store);
  disklog_record_header rec;
  u64 offset;
  int rc;
  while ((rc = disklog_walk_next(store, &walk, &rec, &offset)) == 0) {
    // Checked before the body is read, so records that are already deleted or too new cost no
    // read.
    if (!live(rec) || (cutoff != 0 && rec.time >= cutoff)) continue;
    if (predicate) {
      const u32 length = rec.total_length - rec.header_length;
      // One buffer serves all records and grows when a body exceeds it: a record of 3040 bytes
      // with a 40-byte header needs 3000, more than the initial 2048.
      if (!disklog_reserve(&payload, &capacity, length)) {
        rc = QOR_E_NOMEM;
        break;
      }
      // A short read counts as an error, so the predicate is never given a partly filled body.
      if (disklog_read_at(store->file, offset + rec.header_length, payload, length) !=
          static_cast<i64>(length)) {
        rc = QOR_E_READ;
        break;
      }
      if (!predicate(payload, length, rec.kind)) continue;
    }
    rc = disklog_set_flags_at(store, rec, offset, DISKLOG_RECORD_DELETED);
    if (rc != 0) break;
  }
  free(payload);
  return disklog_finish_walk(store, rc == QOR_E_EOF ? 0 : rc);
}
