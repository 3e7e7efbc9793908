// The machine's local, non-removable volumes, keyed by device number and
// holding each file system's UUID: built once at the scanner's start where
// the install type offers the cloud service, then read without a lock to
// give scanned files a volume identifier that survives reboots.
#pragma once

#include <string>

#include "platform/types.h"

struct btree;

struct LocalVolume {
  u64 device;       // st_rdev of the device node; 0 when it is missing
  char *name;       // device path (blkid) or device name (udev)
  char *bus;        // udev ID_BUS, "-" from blkid
  char *type;       // udev ID_TYPE, "-" from blkid
  char *fs_type;
  char *uuid;
  u8 *uuid_bytes;   // the UUID's hexadecimal digits, two per byte
  i32 uuid_size;
};

// Where volumes are looked up; the defaults are the system's. Tests point
// them at stand-ins.
struct LocalVolumeSources {
  std::string blkid = "/sbin/blkid";
  std::string sys_block = "/sys/block";
  std::string udev_db = "/dev/.udev/db";
  std::string dev_dir = "/dev";
};
void local_volumes_sources_set(const LocalVolumeSources &sources);

// Builds the process's table: blkid and /sys/block, or the udev database
// when blkid cannot be used or a removable flag cannot be read.
void local_volumes_build();
void local_volumes_free();
// The table (ordered by the device number's low word), none before a build.
const btree *local_volumes_table();
// The 64-bit identifier of the volume whose device number has this low
// word: its UUID bytes read little-endian (the last 8 of longer ones); 0
// for no volume, no UUID bytes or no table.
u64 volume_id_of_device(u32 low, u32 high);
// Builds, prints one line per volume to standard output and frees.
void dump_local_volumes();

// The hexadecimal digits of text packed two per byte, high half first
// (others skipped, at most 256 bytes): a new block (free()) and its size,
// or none and 0.
u8 *hex_to_bytes(const char *text, i32 *size);
