// Interim disk-log table: no slot holds a disk log yet, so records written
// to a slot are dropped, as for any empty slot.
#include "daemon/logs/disklog_table.h"

void disklog_write(int, const void *, u32) {}
