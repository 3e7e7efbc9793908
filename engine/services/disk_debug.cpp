// Storage of the disk-debug hook, exported for the programs that set it.
#include "engine/services/disk_debug.h"

DiskDebugWriter uzorvs_disk_debug = nullptr;
