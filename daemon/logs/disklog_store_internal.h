// What the store's source files share: the store record, its lock guard,
// positioned transfers and the operations that run with the lock held.
#pragma once

#include <string>

#include "daemon/logs/disklog_store.h"
#include "platform/carray.h"
#include "platform/qor_file.h"
#include "platform/qor_sync.h"

struct _DISKLOG_INDEX_RECORD {
  u32 id;
  u32 kind;
  u64 offset;
};

struct disklog_store {
  u32 open_flags;
  _qor_file_t_ *file;
  _qor_lmutex_t_ *lock;
  disklog_file_header header;  // zero-extended to 56 bytes
  u64 index_scan_pos;
  bool index_built;
  u64 current_offset;  // record last returned by read_current
  u32 current_id;
  u64 cursor_offset;
  u32 cursor_ordinal;
  u8 *write_buffer;
  u32 write_capacity;
  u32 write_used;
  CArrayNoThrow<_DISKLOG_INDEX_RECORD> index;
  char *path;  // canonical, for compaction's replacement
};

class DisklogLock {
 public:
  explicit DisklogLock(disklog_store *store) : lock_(store->lock) { qor_lmutex_lock(lock_); }
  ~DisklogLock() { qor_lmutex_unlock(lock_); }
  DisklogLock(const DisklogLock &) = delete;
  DisklogLock &operator=(const DisklogLock &) = delete;

 private:
  _qor_lmutex_t_ *lock_;
};

// Records code as the thread's last error unless it is 0; returns it.
int disklog_result(int code);

// Whole transfers at an offset: true when all len bytes moved.
bool disklog_write_at(_qor_file_t_ *file, u64 offset, const void *data, size_t len);
// Bytes read at offset (fewer at the end of the file), or -1.
i64 disklog_read_at(_qor_file_t_ *file, u64 offset, void *buf, size_t len);

// Reads len bytes at offset into buffer, whose capacity is *size: 8 with
// *size = len when too small, 3 on a short read, else 0 with *size = len.
int disklog_read_sized(disklog_store *store, u64 offset, void *buffer, u32 *size, u32 len);

// The record at offset, checked against the in-memory header: read whole,
// record magic, sound lengths, within the data, and the id unless
// expected_id is -1. Buffered records are written out first.
bool disklog_store_read_header_at(disklog_store *store, u64 offset, i64 expected_id,
                                  disklog_record_header *out);

// Lock held. Adds bits to the flags of rec, read at offset: 0 or 4.
int disklog_set_flags_at(disklog_store *store, disklog_record_header rec, u64 offset, u32 bits);

// Lock held. A walk over the file's records (record count many) from the
// first: next gives 0 with a record and its offset, 6 after the last, 3
// when a header cannot be read.
struct DisklogWalk {
  u64 offset;
  u32 ordinal;
};
DisklogWalk disklog_walk_start(const disklog_store *store);
int disklog_walk_next(disklog_store *store, DisklogWalk *walk, disklog_record_header *rec,
                      u64 *offset);

// Lock held. Ends a deletion walk: flushes with header and returns rc, or
// the flush's failure when rc is 0.
int disklog_finish_walk(disklog_store *store, int rc);

// Lock held. Write the header at offset 0 (its own length, at most 56 bytes)
// and flush the file: 0 or 4.
int disklog_write_file_header(disklog_store *store);
// Lock held: what disklog_store_flush does.
int disklog_flush_locked(disklog_store *store, bool with_header);

// Time for a header change: now, or just after the header's latest time,
// so that every change is seen by another store's change detection.
u64 disklog_stamp(const disklog_store *store);

// Lock held. Appends with the given time and value taken as they are.
i64 disklog_append_exact(disklog_store *store, u32 kind, const void *payload, u32 length,
                         u64 time, u32 flags, u64 *offset_out, u32 value);

// Lock held. Index maintenance: false when the index cannot be built.
bool disklog_rebuild_index(disklog_store *store);

// The directory part of path with its final '/', or "." without one.
std::string disklog_parent_dir(const char *path);

// Grows a malloc'd buffer to at least need bytes: false when out of memory.
bool disklog_reserve(u8 **buffer, u32 *capacity, u32 need);
