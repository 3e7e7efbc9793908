// DumpItems, Save and Load of the scan-cache store. Save format: a u32 item
// count in host order, then per item the key (20 bytes), eb (big-endian u32),
// flags (1 byte) and extra (2 bytes, host order).
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "scache/cache.h"
#include "scache/logging.h"

namespace ScanCache {

namespace {

struct FileCloser {
  void operator()(_qor_file_t_ *file) const { qor_file_close(file); }
};
using FileHandle = std::unique_ptr<_qor_file_t_, FileCloser>;

// A new, uniquely named file beside path, so it can replace path in one step.
FileHandle open_replacement(const char *path, char *temp, size_t size) {
  // The replacement goes in the directory of path, because a rename is atomic only within one file
  // system. "/a/b" gives directory "/a" and name "b"; a bare "b" gives ".".
  std::string dir(path);
  size_t slash = dir.rfind('/');
  const char *name = path;
  if (slash == std::string::npos) {
    dir = ".";
  } else {
    name = path + slash + 1;
    // For "/b" the slash is at 0 and must stay, or the directory would become an empty string.
    dir.resize(slash == 0 ? 1 : slash);
  }
  return FileHandle(qor_file_create_temp(name, temp, size, dir.c_str()));
}

// Makes the written replacement durable and moves it over path; the
// replacement is removed when that fails.
bool commit_replacement(FileHandle file, const char *temp, const char *path) {
  // The order matters: buffered bytes go to the kernel, then to the disk, and only then does the
  // file take the name path. Renaming earlier could leave path naming incomplete data after a
  // crash.
  bool ok = qor_file_flush(file.get()) == 0;
  if (ok && fsync(qor_file_get_fd(file.get())) != 0) {
    // fsync reports through errno, while the callers print the qor last error, so the code is
    // copied over.
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    ok = false;
  }
  // release() gives up ownership first, so that FileCloser does not close the file a second time.
  // The close happens even after an earlier failure, and its own failure counts as well.
  if (qor_file_close(file.release()) != 0) ok = false;
  if (ok) ok = qor_file_rename(temp, nullptr, path, nullptr, QOR_RENAME_REPLACE) == 0;
  if (!ok) qor_file_delete(temp, nullptr);
  return ok;
}

bool write_field(_qor_file_t_ *file, const void *data, u32 length) {
  if (qor_file_write(file, data, length) == static_cast<ssize_t>(length)) return true;
  logging.error("Failed to write %uB: %s", length, qor_lasterr_text());
  return false;
}

bool read_field(_qor_file_t_ *file, void *buf, u32 length) {
  ssize_t got = qor_file_read(file, buf, length);
  if (got == static_cast<ssize_t>(length)) return true;
  // A short read is not an error of qor_file_read itself, so an end-of-file code is set for the
  // message below to print.
  if (got >= 0) qor_lasterr_set_code(QOR_E_EOF);
  logging.error("Failed to read %uB: %s", length, qor_lasterr_text());
  return false;
}

// One record of the save file: the fields that fit in record_size bytes, the
// rest skipped. False (logged) when a field does not fit or a read fails.
bool read_record(_qor_file_t_ *file, u32 record_size, CacheItem *out) {
  struct Field {
    void *dst;
    u32 size;
  };
  u8 eb[4];
  // The table is in file order. eb goes through a byte array because it is big-endian on disk;
  // extra is read straight into place in host order.
  const Field fields[] = {{out->key, kKeySize}, {eb, 4}, {&out->flags, 1}, {&out->extra, 2}};
  u32 left = record_size;
  for (const Field &field : fields) {
    // With 25-byte records the key leaves 5 bytes, eb leaves 1 and flags leaves 0, so the 2-byte
    // extra is refused.
    if (field.size > left) {
      logging.error("Can't read %uB field from the remaining %uB", field.size, left);
      return false;
    }
    if (!read_field(file, field.dst, field.size)) return false;
    left -= field.size;
  }
  // Bytes 01 02 03 04 give 0x01020304 on a host of either byte order.
  out->eb = (u32{eb[0]} << 24) | (u32{eb[1]} << 16) | (u32{eb[2]} << 8) | eb[3];
  // Skipping the tail puts the file at the start of the next record: a 40-byte record leaves 13
  // bytes to skip.
  if (left != 0 && qor_file_seek(file, left, SEEK_CUR) < 0) {
    logging.error("Failed to seek +%uB: %s", left, qor_lasterr_text());
    return false;
  }
  return true;
}

}  // namespace

void Cache::DumpItems() const {
  for (u32 i = 0; i < data_count_; ++i) {
    const CacheItem &item = items_[i];
    logging.debug("Cache item: %s %u %u %u %u", KeyHex(item.key).text, item.eb, item.flags,
                  item.extra, item.hits);
  }
  logging.debug("Total: %d items", static_cast<int>(data_count_));
}

// Writes the live slots, 0 to data_count_ - 1, in slot order. Hits are not part of the format, so
// they are lost over a save and load. Until the final rename an existing file at path stays as it
// was.
bool Cache::Save(const char *path) const {
  char temp[4096];
  FileHandle file = open_replacement(path, temp, sizeof temp);
  if (!file) {
    logging.error("Can't create/open file '%s' for writing: %s\n", path, qor_lasterr_text());
    return false;
  }
  if (!write_field(file.get(), &data_count_, sizeof data_count_)) {
    logging.error("Failed to save data count into file '%s'", path);
    qor_file_delete(temp, nullptr);
    return false;
  }
  for (u32 i = 0; i < data_count_; ++i) {
    const CacheItem &item = items_[i];
    const u8 eb[4] = {static_cast<u8>(item.eb >> 24), static_cast<u8>(item.eb >> 16),
                      static_cast<u8>(item.eb >> 8), static_cast<u8>(item.eb)};
    // Fields are written one by one, so struct padding never reaches the file and a record is
    // exactly 20 + 4 + 1 + 2 = 27 bytes.
    if (!write_field(file.get(), item.key, kKeySize) || !write_field(file.get(), eb, 4) ||
        !write_field(file.get(), &item.flags, 1) || !write_field(file.get(), &item.extra, 2)) {
      logging.error("Failed to save scan cache data info file '%s'", path);
      qor_file_delete(temp, nullptr);
      return false;
    }
  }
  // Buffered data meet the disk only now; losing them is a failed save.
  if (!commit_replacement(std::move(file), temp, path)) {
    logging.error("Failed to write %uB: %s", data_count_ * 27u + 4u, qor_lasterr_text());
    logging.error("Failed to save scan cache data info file '%s'", path);
    return false;
  }
  logging.debug("Saved %d items", static_cast<int>(data_count_));
  return true;
}

// Slot contents stay in place; only slots below data_count_ are live. The eb counts are not
// touched here, so Load zeroes them itself.
void Cache::Clear() {
  key_index_.Clear();
  eviction_index_.Clear();
  data_count_ = 0;
}

bool Cache::Load(const char *path) {
  // Checked first: opening would create the missing file.
  u32 type;
  // Only a missing file or a path component that is not a directory ends here; other errors go on
  // to the open below, which reports them.
  if (qor_path_get_type(path, nullptr, &type) != 0 &&
      (qor_lasterr_get() == qor_lasterr_pack(QOR_KIND_ERRNO, ENOENT) ||
       qor_lasterr_get() == qor_lasterr_pack(QOR_KIND_ERRNO, ENOTDIR))) {
    logging.warning("Save file '%s' does not exist", path);
    return false;
  }
  FileHandle file(qor_file_open(path, nullptr, QOR_ACCESS_READ, QOR_OPEN_ALWAYS));
  if (!file) {
    logging.error("Can't open file '%s' for reading: %s", path, qor_lasterr_text());
    return false;
  }
  i64 size = qor_file_get_size(file.get());
  if (size < 0) {
    logging.error("Failed to retrieve size of save file '%s'", path);
    return false;
  }
  u32 count;
  if (size < 4 || qor_file_read(file.get(), &count, sizeof count) != sizeof count) {
    logging.error("Failed to load number of records from save file '%s'", path);
    return false;
  }

  // The record size is derived, not stored: 85 bytes with count 3 give 81 / 3 = 27. A remainder
  // refuses the file, as does a size that would not survive the cast to u32 below.
  const u64 body = static_cast<u64>(size) - 4;
  const u64 record_size = count ? body / count : 0;
  if (count != 0 && (body % count != 0 || record_size > 0xFFFFFFFFu)) {
    logging.error("Incorrect size of save file '%s'", path);
    return false;
  }
  // A file refused above leaves the old items in place. From here on they are gone, even if a
  // record fails later.
  Clear();
  highest_eb_count_ = 0;
  previous_eb_count_ = 0;
  if (count == 0) {
    logging.debug("Total: %d items of %d", 0, static_cast<int>(capacity_));
    return true;
  }
  u32 wanted = count;
  if (count > capacity_) {
    logging.error("Saved cache (%d) is larger than allocated space (%d), truncated",
                  static_cast<int>(count), static_cast<int>(capacity_));
    // Only the number of records to read is cut. record_size still comes from the count in the
    // file, so the first capacity_ records are read with the right layout.
    wanted = capacity_;
  }

  bool complete = true;
  while (data_count_ < wanted) {
    // Reading into a temporary keeps a half-read record out of the slots.
    CacheItem record{};
    if (!read_record(file.get(), static_cast<u32>(record_size), &record)) {
      complete = false;
      break;
    }
    // A repeated key would break the key index; the file is not ours.
    if (Find(record.key)) {
      complete = false;
      break;
    }
    CacheItem &slot = items_[data_count_];
    memcpy(slot.key, record.key, kKeySize);
    slot.eb = record.eb;
    slot.flags = record.flags;
    slot.extra = record.extra;
    logging.debug("Cache item: %s %u %u %u", KeyHex(slot.key).text, slot.eb, slot.flags,
                  slot.extra);
    // The slot's fields are filled before this call because the eviction order depends on eb.
    IndexSlot(data_count_);
    if (slot.eb > highest_eb_) {
      highest_eb_ = slot.eb;
      // The count at the old highest eb becomes the previous count, even when the new eb is more
      // than one higher.
      previous_eb_count_ = highest_eb_count_;
      highest_eb_count_ = 1;
    } else {
      CountNew(slot.eb);
    }
    ++data_count_;
  }
  // Records read before the failure stay loaded and indexed, so false does not mean an empty
  // store.
  if (!complete) {
    logging.error("Failed to load all records from save file '%s'", path);
    return false;
  }
  logging.debug("Total: %d items of %d", static_cast<int>(data_count_),
                static_cast<int>(capacity_));
  return true;
}

}  // namespace ScanCache
