// Raw access to block devices by sectors, with the drive's cylinder/head/
// sector geometry, and the enumeration of usable block devices in /dev.
// A missing handle gives -1 or none without touching the last error.
#pragma once

#include <cstddef>

#include "platform/qor_file.h"
#include "platform/types.h"

struct qor_disk {
  _qor_file_t_ *file;     // the device, opened unbuffered
  u32 heads;              // 255 when the geometry query fails
  u64 cylinders;          // total_512 / (heads * sectors_per_track * sector_size / 512)
  u32 sectors_per_track;  // 63 when the geometry query fails
  u32 sector_size;        // logical sector size in bytes
  u64 total_512;          // device size in 512-byte units
};

struct qor_disk_enum {
  qor_dir *dir;       // "/dev"
  char pending[256];  // a name that did not fit the caller's buffer
};

// Opens path (access & 3) and reads its geometry; none when it is no block
// device or its geometry is empty. Positioned at sector 0.
qor_disk *qor_disk_open(const char *path, const param_list *options, u32 access);
qor_disk *qor_disk_open_drive(const char *path, const param_list *options, u32 access);
qor_disk *qor_disk_open_volume(const char *path, const param_list *options, u32 access);
int qor_disk_close(qor_disk *disk);
// Outputs may be none.
int qor_disk_get_size(qor_disk *disk, u64 *total_512, u32 *sector_size);
// whence 0 start, 1 current, 2 end: the new position in sectors.
i64 qor_disk_seek(qor_disk *disk, u64 sector, int whence);
// Sectors transferred, or -1.
i64 qor_disk_read(qor_disk *disk, void *buf, size_t sectors);
i64 qor_disk_write(qor_disk *disk, const void *data, size_t sectors);

// mode must be 1. Sectors count from 1: sector 0 and a negative lba are
// refused.
int qor_disk_chs_to_lba(qor_disk *disk, int mode, u32 head, u64 cylinder, u32 sector, u64 *lba);
int qor_disk_lba_to_chs(qor_disk *disk, int mode, i64 lba, u32 *head, u64 *cylinder, u8 *sector);

// Block devices in /dev that open for reading and writing.
qor_disk_enum *qor_disk_enum_open();
// 0 a device path in dst, 1 no more, 2 dst too small (the same device comes
// again on the next call), -1 no enumerator.
int qor_disk_enum_next(qor_disk_enum *devices, char *dst, size_t size);
void qor_disk_enum_free(qor_disk_enum *devices);
