// Process globals that locate the daemon: its program path, from which the
// keys of its System V objects derive, and the protocol version expected in
// its discovery block.
#pragma once

#include <sys/types.h>

#include "platform/types.h"

// Path of the daemon program; NULL when the daemon cannot be found.
extern const char *uu_daemon_filename;
// Protocol version expected in the discovery block; 0 accepts any.
extern u64 uu_check_version;

enum : int {
  DAEMON_PROJ_DISCOVERY = 50,
  DAEMON_PROJ_EVENT_QUEUE = 51,
};

// ftok(uu_daemon_filename, proj_id), or -1 when the path is NULL.
key_t daemon_ftok(int proj_id);
// The same; a failure also writes event 0x15100079 (not stored by the
// daemon).
key_t daemon_ftok_logged(int proj_id);
