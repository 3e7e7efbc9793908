// The table of mounts a privileged client reports, as the scan path asks
// it whether a path lies on an external device.
#pragma once

#include <sys/types.h>

#include "ipc/refobj.h"
#include "platform/btree.h"
#include "platform/types.h"

// One table, immutable once published.
class MountInfo : public RefObj {
 public:
  // Takes over entries (a tree of reported mounts that releases them).
  MountInfo(btree *entries, u32 count) : entries_(entries), count_(count) {}

  const btree *Entries() const { return entries_; }
  // The count the client gave, whatever duplicates left in the tree.
  u32 Count() const { return count_; }

 protected:
  ~MountInfo() override { BtreeFree(entries_); }

 private:
  btree *entries_;
  u32 count_;
};

// The current table: held itself while it is still current, else held is
// released and a new reference to the current table (none before the first
// report) is returned.
MountInfo *mount_info_get(MountInfo *held);
// Releases the caller's reference and returns 1; 0, keeping it, for none or
// the table that is still current.
int mount_info_put(MountInfo *table);
// True when the device holding path is in the table as an external one
// (class 2); false when path cannot be examined. path is looked up with the
// caller's own rights: for a client's path, see the device form.
bool mount_info_is_external(const MountInfo *table, const char *path);
// True when device is in the table as an external one.
bool mount_info_device_is_external(const MountInfo *table, dev_t device);
