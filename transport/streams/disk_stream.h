// CDiskStream: a raw block device read and written in whole sectors through
// the qor_ layer's raw disk access. The options must carry tag 5 or 6.
#pragma once

#include "platform/qor_rawdisk.h"
#include "transport/streams/stream.h"

class CDiskStream : public CStream {
 public:
  CDiskStream() = default;
  ~CDiskStream() override { Close(); }

  // A name is required; opens with flags.
  int Init(const char *name, const param_list *options, u32 flags) override;
  int Open(u32 mode) override;
  int Close() override;
  // Lengths and offsets must be whole sectors.
  i64 Read(i64 offset, void *buf, u64 len) override;
  i64 Write(i64 offset, const void *data, u64 len) override;
  i64 Seek(i64 offset, int whence) override;
  i64 GetSize() override { return disk_ ? static_cast<i64>(size_) : -1; }
  // One sector-size record.
  int GetMetadata(void *dst, u64 *len) override;

  // Cylinder/head/sector conversions of the open device (only mode 1):
  // 9007 when none is open, 5000 when the conversion fails.
  int LbaToChs(int mode, i64 lba, u32 *head, u64 *cylinder, u32 *sector);
  int ChsToLba(int mode, u32 head, u64 cylinder, u32 sector, u64 *lba);

 private:
  // Sectors in len bytes, or -1 when it is no whole number of them.
  i64 Sectors(u64 len) const;

  qor_disk *disk_ = nullptr;
  u64 size_ = 0;
  u32 sector_size_ = 0;
};
