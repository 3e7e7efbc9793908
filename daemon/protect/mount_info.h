// The table of mounts a privileged client reports, as the scan path asks
// it whether a path lies on an external device.
#pragma once

class MountInfo;

// The current table: held itself while it is still current, else held is
// released and a new reference to the current table (none before the first
// report) is returned.
MountInfo *mount_info_get(MountInfo *held);
// Releases the caller's reference and returns 1; 0, keeping it, for none or
// the table that is still current.
int mount_info_put(MountInfo *table);
// True when the device holding path is in the table as an external one
// (class 2); false when path cannot be examined.
bool mount_info_is_external(const MountInfo *table, const char *path);
