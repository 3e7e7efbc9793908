// Creation and release of the log subsystem's configuration observers,
// called by the daemon's observer registry.
#pragma once

#include "platform/types.h"

void ce_scom_attach();
void ce_scom_release();
// With the daemon's disk-log table.
void ce_disklogs_attach();
void ce_disklogs_release();
void ce_plainlogs_attach();
void ce_plainlogs_release();
// With its debug-text buffer.
void ce_dbgdisk_attach();
void ce_dbgdisk_release();
