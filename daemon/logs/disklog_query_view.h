// Positioned record reads of a query's read-only view through one large
// window of the file, so that walking past already delivered records costs
// memory reads instead of system calls per record.
#pragma once

#include <vector>

#include "daemon/logs/disklog_store.h"
#include "platform/types.h"

class DisklogQueryView {
 public:
  // view: a store opened without flags; it must outlive this reader.
  explicit DisklogQueryView(disklog_store *view);

  u64 first_record_offset() const { return first_; }

  // The whole record at offset, checked like disklog_store_read_record_at:
  // 0 with *record (valid until the next call) and *size, 6 at or past the
  // end of the data, 7 for a header that cannot be followed, 3 for a short
  // read.
  int Read(u64 offset, const u8 **record, u32 *size);

 private:
  bool Load(u64 offset, u64 length);

  int fd_;
  u64 first_;
  u64 end_;
  std::vector<u8> window_;
  u64 window_start_ = 0;
  u64 window_length_ = 0;
};
