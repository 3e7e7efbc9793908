// Opening, closing, appending to and flushing a disk-log store, and the
// accessors of its in-memory header.
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "daemon/logs/disklog_store_internal.h"
#include "platform/lasterr.h"
#include "platform/qor_path.h"
#include "platform/qor_time.h"
#include "platform/str.h"

namespace {

// Manages the life of a store: opening reads the file header, makes a fresh one in an empty file
// or, for a writer, moves a damaged file aside and starts again. Appends then go through the
// optional write buffer or straight to the file, and closing flushes what is left. The in-memory
// header is the shared state that gives each record its id, offset and value, so the public calls
// take the store's lock before touching it. disklog_append_exact takes no lock and expects its
// caller to hold it.
constexpr size_t kPathSize = 4096;

// kDamaged is kept apart from kFailed because only a damaged file may be moved aside and replaced;
// it arises for writers alone.
enum class Attach { kStore, kFailed, kDamaged };

// Also used on stores that are only half built, hence the test for the lock. It writes nothing
// out, so buffered records must be flushed before.
void destroy(disklog_store *store) {
  if (store->lock) qor_lmutex_destroy(store->lock);
  qor_file_close(store->file);
  free(store->write_buffer);
  free(store->path);
  delete store;
}

int init_fresh(disklog_store *store) {
  const u64 now = qor_time_now_filetime();
  disklog_file_header &h = store->header;
  h = disklog_file_header{};
  h.magic = DISKLOG_FILE_MAGIC;
  h.header_length = DISKLOG_FILE_HEADER_SIZE;
  h.end_of_data = DISKLOG_FILE_HEADER_SIZE;
  // One reading of the clock serves all three times, so they are equal in a fresh store.
  h.created = h.last_write = h.last_flag_change = now;
  u8 raw[DISKLOG_FILE_HEADER_SIZE];
  disklog_encode_file_header(h, raw);
  // Header, truncation and flush must all succeed before the store counts as usable. The file ends
  // right behind the header, which is where end_of_data puts the first record.
  if (!disklog_write_at(store->file, 0, raw, sizeof raw) ||
      qor_file_truncate(store->file, DISKLOG_FILE_HEADER_SIZE) != 0 ||
      qor_file_flush(store->file) != 0)
    return -1;
  return 0;
}

// Reads or initialises the header of the store's open file.
Attach attach_file(disklog_store *store) {
  const bool writer = store->open_flags & DISKLOG_OPEN_WRITE;
  if (!store->file) return Attach::kFailed;
  u8 raw[DISKLOG_FILE_HEADER_SIZE];
  const i64 n = disklog_read_at(store->file, 0, raw, sizeof raw);
  const i64 size = qor_file_get_size(store->file);
  // A read or size error must not pass for damage, or a file that merely could not be read would
  // be moved aside.
  if (n < 0 || size < 0) return Attach::kFailed;
  // Gets the number of bytes really read, since a short file fills only part of raw. The cursor
  // then starts at the header length the file itself states, not at this build's constant.
  if (disklog_decode_usable_file_header(raw, static_cast<u64>(n), size, &store->header)) {
    store->cursor_offset = store->header.header_length;
    if ((store->open_flags & DISKLOG_OPEN_INDEXED) && !disklog_rebuild_index(store)) {
      disklog_result(QOR_E_CORRUPTED);
      return Attach::kFailed;
    }
    return Attach::kStore;
  }
  if (!writer) {
    disklog_result(QOR_E_CORRUPTED);
    return Attach::kFailed;
  }
  // A writer finds either bytes that are no usable store, which the caller must deal with, or an
  // empty file, which is initialised in place.
  if (size > 0) return Attach::kDamaged;
  if (init_fresh(store) != 0) return Attach::kFailed;
  store->cursor_offset = DISKLOG_FILE_HEADER_SIZE;
  if (store->open_flags & DISKLOG_OPEN_INDEXED) disklog_rebuild_index(store);
  return Attach::kStore;
}

// Opens path into store and reads or initialises its header.
Attach attach(disklog_store *store, const char *path) {
  // A writer creates a missing file and asks for the lock; a reader needs the file to exist and
  // takes no lock.
  const bool writer = store->open_flags & DISKLOG_OPEN_WRITE;
  store->file = writer ? qor_file_open(path, nullptr, QOR_ACCESS_READ_WRITE | QOR_ACCESS_LOCK,
                                       QOR_OPEN_ALWAYS)
                       : qor_file_open(path, nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  return attach_file(store);
}

// A new store record for open_flags, without a file yet.
disklog_store *new_store(u32 open_flags) {
  auto *store = new (std::nothrow) disklog_store();
  if (!store) {
    disklog_result(QOR_E_NOMEM);
    return nullptr;
  }
  store->open_flags = open_flags;
  store->lock = qor_lmutex_create();
  if (!store->lock) {
    disklog_result(QOR_E_NOMEM);
    destroy(store);
    return nullptr;
  }
  if (open_flags & DISKLOG_OPEN_BUFFERED) {
    store->write_buffer = static_cast<u8 *>(malloc(DISKLOG_WRITE_BUFFER_SIZE));
    // Failing to get the buffer is not an error: write_buffer stays null and each append writes
    // directly.
    if (store->write_buffer) store->write_capacity = DISKLOG_WRITE_BUFFER_SIZE;
  }
  return store;
}

// Renames a file that holds no usable store to "<name>.damaged.XXXXXX"
// beside it, so that its bytes survive the fresh store made in its place.
bool move_aside(const char *path) {
  const std::string dir = disklog_parent_dir(path);
  const char *slash = strrchr(path, '/');
  const std::string name = std::string(slash ? slash + 1 : path) + ".damaged";
  char aside[kPathSize];
  // The call creates the file to reserve a unique name; the rename below then replaces it. Using
  // the same directory keeps the rename within one place, and the descriptor itself is not needed.
  const int made = qor_mkstemp_path(name.c_str(), aside, sizeof aside, dir.c_str());
  if (made < 0) return false;
  close(made);
  if (qor_file_rename(path, nullptr, aside, nullptr, QOR_RENAME_REPLACE) != 0) {
    // Keeps the rename's error as the last error while the reserved file is cleaned up.
    QorKeepLastError keep;
    qor_file_delete(aside, nullptr);
    return false;
  }
  return true;
}

// A copy of path's canonical name, or of path when it has none.
char *canonical_path(const char *path) {
  char canonical[kPathSize];
  // A path that cannot be resolved is an expected case here, so its error must not replace the
  // caller's last error.
  QorKeepLastError keep;
  return StrDup(qor_realpath(path, nullptr, canonical, sizeof canonical) == 0 ? canonical : path);
}

}  // namespace

disklog_store *disklog_store_open(const char *path, u32 open_flags) {
  if (!path || !*path) {
    disklog_result(QOR_E_INVALID_ARG);
    return nullptr;
  }
  disklog_store *store = new_store(open_flags);
  if (!store) return nullptr;
  // The canonical name: a damaged log or a compacted one replaces the file
  // a symbolic link leads to, not the link.
  store->path = canonical_path(path);
  if (!store->path) {
    disklog_result(QOR_E_NOMEM);
    destroy(store);
    return nullptr;
  }
  Attach result = attach(store, store->path);
  if (result == Attach::kDamaged) {
    qor_file_close(store->file);
    // Cleared so that destroy does not close the same file again when moving aside fails.
    store->file = nullptr;
    result = move_aside(store->path) ? attach(store, store->path) : Attach::kFailed;
    // There is one retry only: a file that is damaged again after the move ends the open with an
    // error.
    if (result == Attach::kDamaged) {
      disklog_result(QOR_E_CORRUPTED);
      result = Attach::kFailed;
    }
  }
  if (result != Attach::kStore) {
    destroy(store);
    return nullptr;
  }
  // A file created through a dangling link has its canonical name only now.
  if (char *created = canonical_path(store->path)) {
    // Replaced only when the new copy was made; otherwise the store keeps the path it has.
    free(store->path);
    store->path = created;
  }
  return store;
}

// Takes over fd: the early failures close it here, and once wrapped it belongs to store->file.
// Unlike disklog_store_open, it reports a damaged file as corrupted and moves nothing aside,
// because it works on the descriptor it was given.
disklog_store *disklog_store_open_fd(int fd, const char *path, u32 open_flags) {
  disklog_store *store = path && *path ? new_store(open_flags) : nullptr;
  if (!store) {
    if (!path || !*path) disklog_result(QOR_E_INVALID_ARG);
    close(fd);
    return nullptr;
  }
  const bool writer = open_flags & DISKLOG_OPEN_WRITE;
  store->path = StrDup(path);
  // A writer does not wait for the lock: if another holder has it, the open fails at once.
  if (!store->path || (writer && flock(fd, LOCK_EX | LOCK_NB) != 0)) {
    // The error is recorded before close, which could change errno.
    if (!store->path) disklog_result(QOR_E_NOMEM);
    else qor_lasterr_set(QOR_KIND_ERRNO, errno);
    close(fd);
    destroy(store);
    return nullptr;
  }
  store->file = qor_file_fdopen(fd, writer ? "r+" : "r");
  const Attach result = attach_file(store);
  if (result == Attach::kStore) return store;
  if (result == Attach::kDamaged) disklog_result(QOR_E_CORRUPTED);
  destroy(store);
  return nullptr;
}

void disklog_store_close(disklog_store *store) {
  if (!store) return;
  {
    // The inner scope releases the lock before destroy destroys it.
    DisklogLock lock(store);
    disklog_flush_locked(store, false);
  }
  store->index.SetSize(0);
  destroy(store);
}

int disklog_store_flush(disklog_store *store, bool with_header) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  return disklog_flush_locked(store, with_header);
}

// Returns the record's id, or its value when the flags ask for that, and -1 on failure. The caller
// holds the lock and has already settled the time and value, which are stored as given.
i64 disklog_append_exact(disklog_store *store, u32 kind, const void *payload, u32 length,
                         u64 time, u32 flags, u64 *offset_out, u32 value) {
  // The length limit keeps the sum of header and body from wrapping around 32 bits. A null payload
  // is accepted only with a length of 0.
  if (!(store->open_flags & DISKLOG_OPEN_WRITE) ||
      length > UINT32_MAX - DISKLOG_RECORD_HEADER_SIZE || (length > 0 && !payload)) {
    disklog_result(QOR_E_INVALID_ARG);
    return -1;
  }
  disklog_file_header &h = store->header;
  const u32 total = DISKLOG_RECORD_HEADER_SIZE + length;
  const disklog_record_header rec{DISKLOG_RECORD_MAGIC, total, DISKLOG_RECORD_HEADER_SIZE, kind,
                                  h.record_count,       time,  flags,                      value};
  u8 raw[DISKLOG_RECORD_HEADER_SIZE];
  disklog_encode_record_header(rec, raw);
  // end_of_data counts buffered records too, so this is the record's final place in the file even
  // while it waits in memory.
  const u64 offset = h.end_of_data;
  bool buffered = false;
  if (store->write_buffer) {
    // Flushing first keeps the records in order. With, say, 100 bytes of capacity, 80 used and a
    // total of 30, the buffer is flushed and the record fits; a total of 150 never fits and goes
    // directly to the file, behind the records just flushed.
    if (store->write_capacity - store->write_used < total &&
        disklog_flush_locked(store, false) != 0)
      return -1;
    if (store->write_capacity - store->write_used >= total) {
      u8 *at = store->write_buffer + store->write_used;
      memcpy(at, raw, sizeof raw);
      if (length > 0) memcpy(at + sizeof raw, payload, length);
      store->write_used += total;
      buffered = true;
    }
  }
  // A failed direct write leaves the header as it was: the next append
  // overwrites whatever part reached the file. The record is flushed before
  // the header counts it, so that a full disk reported late (by the
  // stream's flush) never leaves a cut record counted.
  if (!buffered && (!disklog_write_at(store->file, offset, raw, sizeof raw) ||
                    !disklog_write_at(store->file, offset + sizeof raw, payload, length) ||
                    qor_file_flush(store->file) != 0))
    return -1;
  if (offset_out) *offset_out = offset;
  h.last_write = disklog_stamp(store);
  // The id was the old count, so ids run on from 0: the record with id 4 leaves a count of 5. A
  // value of 41 likewise makes 42 the next one.
  h.record_count = rec.id + 1;
  h.end_of_data += total;
  h.next_value = value + 1;
  // Only a direct append writes the file's header at once; after a buffered one the header in
  // memory is ahead of the file.
  if (!buffered && disklog_write_file_header(store) != 0) return -1;
  return (flags & DISKLOG_APPEND_RETURN_VALUE) ? static_cast<i64>(value) : static_cast<i64>(rec.id);
}

i64 disklog_store_append(disklog_store *store, u32 kind, const void *payload, u32 length, u64 time,
                         u32 flags, u64 *offset_out, u32 value) {
  if (!store) {
    disklog_result(QOR_E_INVALID_ARG);
    return -1;
  }
  DisklogLock lock(store);
  // A time of 0 means now, in filetime units.
  if (time == 0) time = qor_time_now_filetime();
  // Read under the lock, so that two threads appending at once cannot draw the same value.
  if (value == DISKLOG_NEXT_VALUE) value = store->header.next_value;
  return disklog_append_exact(store, kind, payload, length, time, flags, offset_out, value);
}

i64 disklog_store_append_simple(disklog_store *store, u32 kind, const void *payload, u32 length) {
  return disklog_store_append(store, kind, payload, length, 0, 0, nullptr, DISKLOG_NEXT_VALUE);
}

i64 disklog_store_append_ex(disklog_store *store, u32 kind, const void *payload, u32 length,
                            u64 time, u32 flags, u64 *offset_out) {
  return disklog_store_append(store, kind, payload, length, time, flags, offset_out,
                              DISKLOG_NEXT_VALUE);
}

u64 disklog_store_first_record_offset(disklog_store *store) {
  if (!store) return 0;
  DisklogLock lock(store);
  return store->header.header_length;
}

u64 disklog_store_cursor_offset(disklog_store *store) {
  if (!store) return 0;
  DisklogLock lock(store);
  return store->cursor_offset;
}

u32 disklog_store_record_count(disklog_store *store) {
  if (!store) return 0;
  DisklogLock lock(store);
  // Refreshes the store before the count is read from its header.
  disklog_store_refresh(store);
  return store->header.record_count;
}

u32 disklog_store_deleted_count(disklog_store *store) {
  if (!store) return 0;
  DisklogLock lock(store);
  return store->header.deleted_count;
}

int disklog_store_get_times(disklog_store *store, u64 *created, u64 *last_write,
                            u64 *last_flag_change) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  if (created) *created = store->header.created;
  if (last_write) *last_write = store->header.last_write;
  if (last_flag_change) *last_flag_change = store->header.last_flag_change;
  return 0;
}

int disklog_store_get_file_flags(disklog_store *store, u32 *flags) {
  if (!store || !flags) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  // A file with a shorter header has no room for the flags, so asking for them is an error instead
  // of a 0.
  if (store->header.header_length < DISKLOG_FILE_FLAGS_MIN) return disklog_result(QOR_E_UNSPEC);
  *flags = store->header.file_flags;
  return 0;
}

int disklog_store_set_file_flags(disklog_store *store, u32 set, u32 clear) {
  if (!store) return disklog_result(QOR_E_INVALID_ARG);
  DisklogLock lock(store);
  if (store->header.header_length < DISKLOG_FILE_FLAGS_MIN) return disklog_result(QOR_E_UNSPEC);
  // Clearing wins over setting: flags 1 with set 6 and clear 2 give 7, then 5. This changes the
  // header in memory; the call itself writes nothing to the file.
  store->header.file_flags = (store->header.file_flags | set) & ~clear;
  return 0;
}

i64 disklog_store_file_size(disklog_store *store) {
  // The comma records the error and still returns -1, whatever disklog_result gives back.
  if (!store) return disklog_result(QOR_E_INVALID_ARG), -1;
  DisklogLock lock(store);
  // The size of the file itself, so records still in the write buffer are not in it.
  return qor_file_get_size(store->file);
}
