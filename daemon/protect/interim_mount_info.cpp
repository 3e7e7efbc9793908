// Interim mount table: no report is ever taken, so there is no table and no
// device is known to be external.
#include "daemon/protect/mount_info.h"

MountInfo *mount_info_get(MountInfo *) { return nullptr; }
int mount_info_put(MountInfo *) { return 0; }
bool mount_info_is_external(const MountInfo *, const char *) { return false; }
