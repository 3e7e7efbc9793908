// CDiskStream over the qor_ layer's raw block-device access.
#include "transport/streams/disk_stream.h"

#include "platform/lasterr.h"

namespace {

// Presents a block device as a byte stream: callers speak bytes, the raw disk layer counts
// sectors, and each transfer converts on the way in and back on the way out. Init stores the name
// and options and hands over to Open, which sets the handle, sector size and byte size together
// once all are known. Transfers, seeks and geometry conversions need that handle and fail without
// it.
constexpr u64 kSizeUnit = 512;  // the layer reports device sizes in these

}  // namespace

int CDiskStream::Init(const char *name, const param_list *options, u32 flags) {
  if (!name) return STREAM_E_INVALID_ARG;
  const int rc = SetNameAndOptions(name, options);
  if (rc != STREAM_OK) return rc;
  return Open(flags);
}

int CDiskStream::Open(u32 mode) {
  if (disk_) return STREAM_E_ALREADY_OPEN;
  const u32 access = (mode & STREAM_MODE_READ ? u32{QOR_ACCESS_READ} : 0) |
                     (mode & STREAM_MODE_WRITE ? u32{QOR_ACCESS_WRITE} : 0);
  // A mode with neither read nor write succeeds without opening anything, so a stream can be named
  // first and opened later.
  if (!access) return STREAM_OK;
  if (!ParamListHas(options_, STREAM_OPT_DISK_A) && !ParamListHas(options_, STREAM_OPT_DISK_B))
    return STREAM_E_NO_DEVICE;
  qor_disk *disk = qor_disk_open(name_, options_, access);
  if (!disk) return stream_result_from_lasterr();
  u64 total_512 = 0;
  u32 sector_size = 0;
  // A zero sector size is refused because Sectors and Seek divide by it.
  if (qor_disk_get_size(disk, &total_512, &sector_size) != 0 || sector_size == 0) {
    qor_disk_close(disk);
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return stream_result_from_lasterr();
  }
  disk_ = disk;
  sector_size_ = sector_size;
  // The units stay 512 bytes whatever the sector size: 262144 of them make 134217728 bytes even
  // with 4096-byte sectors.
  size_ = total_512 * kSizeUnit;
  return STREAM_OK;
}

int CDiskStream::Close() {
  if (disk_) qor_disk_close(disk_);
  disk_ = nullptr;
  return STREAM_OK;
}

i64 CDiskStream::Sectors(u64 len) const {
  if (!disk_ || len % sector_size_ != 0) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  return static_cast<i64>(len / sector_size_);
}

i64 CDiskStream::Read(i64 offset, void *buf, u64 len) {
  // An offset of -1 means the current position, so no seek is made.
  if (!disk_ || (offset != -1 && Seek(offset, 0) < 0)) return -1;
  const i64 sectors = Sectors(len);
  if (sectors < 0) return -1;
  const i64 n = qor_disk_read(disk_, buf, static_cast<size_t>(sectors));
  return n < 0 ? -1 : n * sector_size_;
}

i64 CDiskStream::Write(i64 offset, const void *data, u64 len) {
  if (!disk_ || (offset != -1 && Seek(offset, 0) < 0)) return -1;
  const i64 sectors = Sectors(len);
  if (sectors < 0) return -1;
  const i64 n = qor_disk_write(disk_, data, static_cast<size_t>(sectors));
  return n < 0 ? -1 : n * sector_size_;
}

i64 CDiskStream::Seek(i64 offset, int whence) {
  if (!disk_ || offset % static_cast<i64>(sector_size_) != 0) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  // Negative multiples pass the check too: with 512-byte sectors, -512 from the end becomes sector
  // -1, carried through the unsigned parameter.
  const i64 sector = qor_disk_seek(disk_, static_cast<u64>(offset / sector_size_), whence);
  return sector < 0 ? -1 : sector * sector_size_;
}

int CDiskStream::GetMetadata(void *dst, u64 *len) {
  if (!len) return STREAM_E_INVALID_ARG;
  StreamMetadataOut out;
  // Needs no open device; before the first successful Open the record holds a sector size of 0.
  out.Add(STREAM_META_SECTOR_SIZE, &sector_size_, sizeof sector_size_);
  return out.Finish(dst, len);
}

int CDiskStream::LbaToChs(int mode, i64 lba, u32 *head, u64 *cylinder, u32 *sector) {
  if (!disk_) return STREAM_E_NOT_OPEN;
  u8 sector8 = 0;
  if (qor_disk_lba_to_chs(disk_, mode, lba, head, cylinder, &sector8) != 0) return STREAM_E_FAILED;
  // The layer fills a single byte, which is widened here only after success.
  if (sector) *sector = sector8;
  return STREAM_OK;
}

int CDiskStream::ChsToLba(int mode, u32 head, u64 cylinder, u32 sector, u64 *lba) {
  if (!disk_) return STREAM_E_NOT_OPEN;
  return qor_disk_chs_to_lba(disk_, mode, head, cylinder, sector, lba) == 0 ? STREAM_OK
                                                                            : STREAM_E_FAILED;
}
