// Positioned transfers of the store file, the checked record-header read
// every reader goes through, and the header write.
#include <cstdlib>
#include <cstring>

#include "daemon/logs/disklog_store_internal.h"
#include "platform/lasterr.h"
#include "platform/qor_time.h"

// Returning the code lets callers set the last error and return in one expression. Zero leaves an
// earlier error in place.
int disklog_result(int code) {
  if (code != 0) qor_lasterr_set_code(code);
  return code;
}

bool disklog_write_at(_qor_file_t_ *file, u64 offset, const void *data, size_t len) {
  // The seek takes a signed offset, so a larger value would turn negative in the cast.
  if (offset > static_cast<u64>(INT64_MAX)) return disklog_result(QOR_E_INVALID_ARG), false;
  if (qor_file_seek(file, static_cast<i64>(offset), 0) < 0) return false;
  // A short write counts as failure and is not continued.
  return len == 0 || qor_file_write(file, data, len) == static_cast<ssize_t>(len);
}

i64 disklog_read_at(_qor_file_t_ *file, u64 offset, void *buf, size_t len) {
  if (offset > static_cast<u64>(INT64_MAX)) return disklog_result(QOR_E_INVALID_ARG), -1;
  if (qor_file_seek(file, static_cast<i64>(offset), 0) < 0) return -1;
  size_t done = 0;
  // Short reads are continued until len bytes or the end of the file. The end is no error: the
  // caller gets a smaller count and must compare it, while a failed read gives -1 even after some
  // bytes arrived.
  while (done < len) {
    const ssize_t n = qor_file_read(file, static_cast<u8 *>(buf) + done, len - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<i64>(done);
}

int disklog_read_sized(disklog_store *store, u64 offset, void *buffer, u32 *size, u32 len) {
  if (!size) return disklog_result(QOR_E_INVALID_ARG);
  // *size is the capacity on entry and the needed length on return. With 10 given for a 38-byte
  // record it becomes 38 and nothing is read.
  if (*size < len) {
    *size = len;
    return disklog_result(QOR_E_BUFFER_TOO_SMALL);
  }
  if (disklog_read_at(store->file, offset, buffer, len) != static_cast<i64>(len))
    return disklog_result(QOR_E_READ);
  *size = len;
  return 0;
}

bool disklog_store_read_header_at(disklog_store *store, u64 offset, i64 expected_id,
                                  disklog_record_header *out) {
  // Buffered records are the last write_used bytes before end_of_data. With an end of 132 and 38
  // buffered, the file holds data up to 94: a header at 56 ends at 92 and needs no flush, one at
  // 94 does.
  const disklog_file_header &h = store->header;
  // A positioned read of this store's own buffered records sees them.
  if (store->write_used > 0 && offset + DISKLOG_RECORD_HEADER_SIZE > h.end_of_data - store->write_used &&
      disklog_flush_locked(store, false) != 0)
    return false;
  // The offset is compared with the end first, so the subtraction cannot wrap. Offset 100 with an
  // end of 132 leaves 32 bytes, too few for a header.
  if (offset < h.header_length || offset >= h.end_of_data ||
      h.end_of_data - offset < DISKLOG_RECORD_HEADER_SIZE)
    return false;
  u8 raw[DISKLOG_RECORD_HEADER_SIZE];
  if (disklog_read_at(store->file, offset, raw, sizeof raw) != static_cast<i64>(sizeof raw))
    return false;
  const disklog_record_header rec = disklog_decode_record_header(raw);
  // Comparing total_length with the bytes left avoids a sum that could overflow, and keeps a walk
  // from stepping past the end of the data.
  if (rec.magic != DISKLOG_RECORD_MAGIC || !disklog_record_header_sound(rec) ||
      rec.total_length > h.end_of_data - offset)
    return false;
  if (expected_id != -1 && rec.id != static_cast<u64>(expected_id)) return false;
  *out = rec;
  return true;
}

DisklogWalk disklog_walk_start(const disklog_store *store) {
  return {store->header.header_length, 0};
}

int disklog_walk_next(disklog_store *store, DisklogWalk *walk, disklog_record_header *rec,
                      u64 *offset) {
  // The record count ends the walk. Both codes are returned without disklog_result, so reaching
  // the end does not set the last error.
  if (walk->ordinal >= store->header.record_count) return QOR_E_EOF;
  if (!disklog_store_read_header_at(store, walk->offset, -1, rec)) return QOR_E_READ;
  *offset = walk->offset;
  // The walk moves only after a good read, so a failed call leaves it on the same record. Deleted
  // records are returned as well.
  walk->offset += rec->total_length;
  walk->ordinal += 1;
  return 0;
}

int disklog_write_file_header(disklog_store *store) {
  u8 raw[DISKLOG_FILE_HEADER_SIZE];
  disklog_encode_file_header(store->header, raw);
  // Writing 56 bytes over a 52-byte header would destroy the first four bytes of the first record.
  const u32 length = store->header.header_length < DISKLOG_FILE_HEADER_SIZE
                         ? store->header.header_length
                         : DISKLOG_FILE_HEADER_SIZE;
  if (!disklog_write_at(store->file, 0, raw, length) || qor_file_flush(store->file) != 0)
    return disklog_result(QOR_E_WRITE);
  return 0;
}

int disklog_flush_locked(disklog_store *store, bool with_header) {
  if (store->write_used == 0 && !with_header) return 0;
  // The records go out before the header that counts them. end_of_data already includes the
  // buffered bytes, hence the subtraction, and write_used is cleared only once they are written,
  // so a failed write keeps them buffered.
  if (store->write_used > 0) {
    if (!disklog_write_at(store->file, store->header.end_of_data - store->write_used,
                          store->write_buffer, store->write_used))
      return disklog_result(QOR_E_WRITE);
    store->write_used = 0;
  }
  return disklog_write_file_header(store);
}

u64 disklog_stamp(const disklog_store *store) {
  const u64 now = qor_time_now_filetime();
  const u64 last = store->header.last_write > store->header.last_flag_change
                       ? store->header.last_write
                       : store->header.last_flag_change;
  // With a last time of 500, a clock at 500 or 400 both give 501, so two changes never share a
  // time.
  return now > last ? now : last + 1;
}

bool disklog_reserve(u8 **buffer, u32 *capacity, u32 need) {
  // A null buffer is allocated even for a need of 0, so success means a usable pointer. When
  // realloc fails, the old block and its capacity remain valid and stay with the caller.
  if (need <= *capacity && *buffer) return true;
  u8 *grown = static_cast<u8 *>(realloc(*buffer, need ? need : 1));
  if (!grown) return false;
  *buffer = grown;
  *capacity = need;
  return true;
}

std::string disklog_parent_dir(const char *path) {
  // The slash is kept, so "/a.dat" gives "/" rather than an empty string; "logs/a.dat" gives
  // "logs/" and a bare "a.dat" gives ".".
  const char *slash = strrchr(path, '/');
  return slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string(".");
}
