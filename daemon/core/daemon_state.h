// What a daemon process records about its role and its engine: the
// manager's process id (0 in the scanner, which never signals it), and the
// engine's build and version, written once modules are loaded.
#pragma once

#include "platform/qor_sync.h"
#include "platform/types.h"

struct DaemonState {
  u32 manager_pid;
  u32 engine_build;
  qor_rwlock *lock;  // guards engine_version; created by the scanner
  char engine_version[24];
};

extern DaemonState daemon_state;
