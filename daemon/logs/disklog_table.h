// The daemon's table of open disk logs, by slot: 1 the threat log, 2 the
// event log (eventlog.dat), 9 the device-control log.
#pragma once

#include "platform/types.h"

enum : int {
  DISKLOG_SLOT_THREATS = 1,
  DISKLOG_SLOT_EVENTS = 2,
  DISKLOG_SLOT_DEVICE_CONTROL = 9,
};

// Appends one record to the disk log of slot; nothing when the slot is empty.
void disklog_write(int slot, const void *record, u32 length);
