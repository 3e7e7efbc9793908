// Creation and release of the log subsystem's configuration observers,
// called by the daemon's observer registry, and the protection status that
// settings writes refresh.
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

class DaemonCon;
// Recomputes the protection status; flags 7 announce a change to the
// management agent and the desktop clients.
void security_status_update(u32 flags, DaemonCon *connection);
// How often the status was recomputed in this process.
u32 security_status_update_count();
