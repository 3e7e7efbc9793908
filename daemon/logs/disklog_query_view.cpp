// Windowed positioned reads of a query's read-only view.
#include "daemon/logs/disklog_query_view.h"

#include <unistd.h>

#include <algorithm>

#include "daemon/logs/disklog_format.h"
#include "daemon/logs/disklog_store_internal.h"
#include "platform/lasterr.h"

namespace {

constexpr u64 kWindowSize = 1u << 20;

}  // namespace

DisklogQueryView::DisklogQueryView(disklog_store *view)
    : fd_(qor_file_get_fd(view->file)),
      first_(view->header.header_length),
      end_(view->header.end_of_data) {}

// Expects offset below end_, since the subtraction would wrap otherwise. With 500 bytes of data
// left, a request for 36 reads 500; a 1.5 MB record is read in full.
bool DisklogQueryView::Load(u64 offset, u64 length) {
  const u64 wanted = std::min(std::max(length, kWindowSize), end_ - offset);
  // The buffer only grows, and growing may move it, so a record pointer from an earlier Read is
  // dead after this.
  if (window_.size() < wanted) window_.resize(wanted);
  u64 done = 0;
  while (done < wanted) {
    const ssize_t n = pread(fd_, window_.data() + done, wanted - done,
                            static_cast<off_t>(offset + done));
    // An error or the file's end keeps the bytes that did arrive; a short read-ahead still
    // succeeds if it covers length.
    if (n <= 0) break;
    done += static_cast<u64>(n);
  }
  window_start_ = offset;
  window_length_ = done;
  return done >= length;
}

int DisklogQueryView::Read(u64 offset, const u8 **record, u32 *size) {
  if (offset >= end_) return QOR_E_EOF;
  if (offset < first_ || end_ - offset < DISKLOG_RECORD_HEADER_SIZE) return QOR_E_CORRUPTED;
  const auto held = [&](u64 length) {
    return offset >= window_start_ && offset + length <= window_start_ + window_length_;
  };
  if (!held(DISKLOG_RECORD_HEADER_SIZE) && !Load(offset, DISKLOG_RECORD_HEADER_SIZE))
    return QOR_E_CORRUPTED;
  const disklog_record_header rec =
      disklog_decode_record_header(window_.data() + (offset - window_start_));
  // The length is compared with what remains, so a huge value cannot overflow a sum.
  if (rec.magic != DISKLOG_RECORD_MAGIC || !disklog_record_header_sound(rec) ||
      rec.total_length > end_ - offset)
    return QOR_E_CORRUPTED;
  // Reloading from the record's own offset puts its header and payload in one contiguous piece.
  if (!held(rec.total_length) && !Load(offset, rec.total_length)) return QOR_E_READ;
  *record = window_.data() + (offset - window_start_);
  *size = rec.total_length;
  return 0;
}
