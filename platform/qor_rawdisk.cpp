// Raw block devices: geometry, sector transfers, CHS/LBA conversion and the
// enumeration of usable devices.
#include "platform/qor_rawdisk.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"

namespace {

constexpr u32 kDefaultHeads = 255;
constexpr u32 kDefaultSectorsPerTrack = 63;
constexpr char kDeviceDir[] = "/dev";

void set_errno_error(int err) { qor_lasterr_set(QOR_KIND_ERRNO, err); }

// Fills the geometry from the device's queries; false when it is unusable.
bool read_geometry(int fd, qor_disk *disk) {
  // A failed geometry query is not fatal because the defaults step in. A query that succeeds with
  // zero heads or sectors keeps those zeros, and the check on per_cylinder below then refuses the
  // device.
  hd_geometry geo{};
  bool have_geo = ioctl(fd, HDIO_GETGEO, &geo) == 0;
  disk->heads = have_geo ? geo.heads : kDefaultHeads;
  disk->sectors_per_track = have_geo ? geo.sectors : kDefaultSectorsPerTrack;

  int sector_size = 0;
  // This query is what tells a block device from another file: a regular file fails it, and the
  // open fails with it.
  if (ioctl(fd, BLKSSZGET, &sector_size) != 0) {
    set_errno_error(errno);
    return false;
  }
  if (sector_size <= 0) {
    set_errno_error(EINVAL);
    return false;
  }
  disk->sector_size = static_cast<u32>(sector_size);

  u64 bytes = 0;
  unsigned long sectors = 0;
  // BLKGETSIZE64 answers in bytes, BLKGETSIZE already in 512-byte units, so only the first result
  // is divided.
  if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
    disk->total_512 = bytes / 512;
  else if (ioctl(fd, BLKGETSIZE, &sectors) == 0)
    disk->total_512 = sectors;
  else
    disk->total_512 = 0;

  // Everything is counted in 512-byte units: 255 * 63 * 1 = 16065 per cylinder with 512-byte
  // sectors, 255 * 63 * 8 = 128520 with 4096-byte ones. A sector size below 512 makes the product
  // 0.
  u64 per_cylinder = u64{disk->heads} * disk->sectors_per_track * (disk->sector_size / 512);
  disk->cylinders = per_cylinder ? static_cast<u32>(disk->total_512 / per_cylinder) : 0;
  // A device must hold at least one whole cylinder; 4 MiB is 8192 units, less than 16065, and is
  // refused.
  if (per_cylinder == 0 || disk->cylinders == 0 || disk->total_512 == 0) {
    set_errno_error(EINVAL);
    return false;
  }
  return true;
}

// Seeking and transfers need an open file; the CHS conversions work from the geometry alone and do
// not call this.
bool usable(const qor_disk *disk) { return disk && disk->file; }

}  // namespace

qor_disk *qor_disk_open(const char *path, const param_list *options, u32 access) {
  if (!path) return nullptr;
  _qor_file_t_ *file =
      qor_file_open(path, options, (access & 3) | QOR_ACCESS_UNBUFFERED, QOR_OPEN_EXISTING);
  if (!file) return nullptr;
  auto *disk = static_cast<qor_disk *>(calloc(1, sizeof(qor_disk)));
  if (!disk) qor_lasterr_set_code(QOR_E_NOMEM);
  // The handle receives its file only after all these steps succeed, so the failure path frees the
  // struct and closes the file separately. The seek sets the starting position to sector 0.
  if (!disk || !read_geometry(qor_file_get_fd(file), disk) ||
      qor_file_seek(file, 0, SEEK_SET) != 0) {
    free(disk);
    qor_file_close(file);
    return nullptr;
  }
  disk->file = file;
  return disk;
}

qor_disk *qor_disk_open_drive(const char *path, const param_list *options, u32 access) {
  return qor_disk_open(path, options, access);
}

qor_disk *qor_disk_open_volume(const char *path, const param_list *options, u32 access) {
  return qor_disk_open(path, options, access);
}

int qor_disk_close(qor_disk *disk) {
  if (!disk) return -1;
  // Written sectors must reach the device before close reports success:
  // the kernel keeps a block device's cache while anyone else holds it open.
  const int fd = qor_file_get_fd(disk->file);
  // EINVAL (the descriptor cannot be synced) and EBADF count as synced. Another error, such as
  // EIO, makes close return -1, but the file is closed and the handle freed all the same, so the
  // caller must not use it again.
  const bool synced = fd < 0 || fsync(fd) == 0 || errno == EINVAL || errno == EBADF;
  if (!synced) qor_lasterr_set(QOR_KIND_ERRNO, errno);
  qor_file_close(disk->file);
  free(disk);
  return synced ? 0 : -1;
}

int qor_disk_get_size(qor_disk *disk, u64 *total_512, u32 *sector_size) {
  if (!disk) return -1;
  if (total_512) *total_512 = disk->total_512;
  if (sector_size) *sector_size = disk->sector_size;
  return 0;
}

i64 qor_disk_seek(qor_disk *disk, u64 sector, int whence) {
  if (!usable(disk) || whence < SEEK_SET || whence > SEEK_END) return -1;
  // Positions count logical sectors, not the 512-byte units of total_512: sector 3 of a 4096-byte
  // device is byte 12288.
  i64 pos = qor_file_seek(disk->file, static_cast<i64>(sector * disk->sector_size), whence);
  return pos < 0 ? -1 : pos / disk->sector_size;
}

i64 qor_disk_read(qor_disk *disk, void *buf, size_t sectors) {
  if (!usable(disk)) return -1;
  ssize_t n = qor_file_read(disk->file, buf, sectors * disk->sector_size);
  // A partial sector is dropped from the count: 1000 bytes at 512 per sector give 1.
  return n < 0 ? -1 : n / disk->sector_size;
}

i64 qor_disk_write(qor_disk *disk, const void *data, size_t sectors) {
  if (!usable(disk)) return -1;
  ssize_t n = qor_file_write(disk->file, data, sectors * disk->sector_size);
  return n < 0 ? -1 : n / disk->sector_size;
}

// Heads count from 0 and sectors from 1: with 255 heads and 63 sectors, cylinder 2, head 254,
// sector 63 gives 63 * (2 * 255 + 254) + 62 = 48194.
int qor_disk_chs_to_lba(qor_disk *disk, int mode, u32 head, u64 cylinder, u32 sector, u64 *lba) {
  if (!disk || mode != 1 || !lba || sector == 0) return -1;
  *lba = u64{disk->sectors_per_track} * (cylinder * disk->heads + head) + sector - 1;
  return 0;
}

int qor_disk_lba_to_chs(qor_disk *disk, int mode, i64 lba, u32 *head, u64 *cylinder, u8 *sector) {
  if (!disk || mode != 1 || lba < 0 || !head || !cylinder || !sector) return -1;
  u64 per_cylinder = u64{disk->heads} * disk->sectors_per_track;
  // A nonzero product also proves sectors_per_track nonzero, which the divisions below rely on.
  // For lba 48194, cylinder 2 leaves 16064, which is head 254 with remainder 62, so sector 63.
  if (per_cylinder == 0) return -1;
  u64 value = static_cast<u64>(lba);
  *cylinder = value / per_cylinder;
  *head = static_cast<u32>(value % per_cylinder / disk->sectors_per_track);
  *sector = static_cast<u8>(value % per_cylinder % disk->sectors_per_track + 1);
  return 0;
}

qor_disk_enum *qor_disk_enum_open() {
  qor_dir *dir = qor_dir_open(kDeviceDir);
  if (!dir) return nullptr;
  // The zeroed struct starts with pending empty, which means that no device waits for delivery.
  auto *devices = static_cast<qor_disk_enum *>(calloc(1, sizeof(qor_disk_enum)));
  if (!devices) {
    qor_dir_close(dir);
    qor_lasterr_set_code(QOR_E_NOMEM);
    return nullptr;
  }
  devices->dir = dir;
  return devices;
}

int qor_disk_enum_next(qor_disk_enum *devices, char *dst, size_t size) {
  if (!devices) return -1;
  for (;;) {
    // A device found at the bottom of the loop is handed out here on the next pass. Result 2
    // leaves pending filled; the size must also cover the terminator, so "/dev/testdisk" needs 14
    // bytes.
    if (devices->pending[0]) {
      if (!dst || strlen(devices->pending) >= size) return 2;
      strcpy(dst, devices->pending);
      devices->pending[0] = '\0';
      return 0;
    }
    char *name = nullptr;
    if (qor_dir_read(devices->dir, &name, nullptr) != 0) return 1;
    char path[sizeof devices->pending];
    int len = snprintf(path, sizeof path, "%s/%s", kDeviceDir, name);
    struct stat st;
    // stat follows links, so a link to a block device is listed under its own name. Other node
    // types are skipped before anything opens them.
    if (len < 0 || static_cast<size_t>(len) >= sizeof path || stat(path, &st) != 0 ||
        !S_ISBLK(st.st_mode))
      continue;
    // The trial open applies the same geometry checks as a real one, so a listed device has opened
    // once for reading and writing.
    qor_disk *disk = qor_disk_open(path, nullptr, QOR_ACCESS_READ_WRITE);
    if (!disk) continue;
    qor_disk_close(disk);
    // path has the size of pending, so the copy fits.
    strcpy(devices->pending, path);
  }
}

void qor_disk_enum_free(qor_disk_enum *devices) {
  if (!devices) return;
  qor_dir_close(devices->dir);
  free(devices);
}
