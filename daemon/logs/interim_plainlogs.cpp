// Interim plain logs: no plain-log path is ever set, so nothing is written.
#include "daemon/logs/plainlogs.h"

void plainlogs_write(const char *, u64, const log_value_table *, buffer *) {}
