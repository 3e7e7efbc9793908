// The daemon's program path and expected protocol version, and the keys of
// its System V objects.
#include "platform/daemon_globals.h"

#include <sys/ipc.h>

#include "platform/event_log.h"

const char *uu_daemon_filename = nullptr;
u64 uu_check_version = 0;

namespace {
constexpr u32 kNoDaemonKeyEvent = 0x15100079;
}

key_t daemon_ftok(int proj_id) {
  if (!uu_daemon_filename) return -1;
  return ftok(uu_daemon_filename, proj_id);
}

key_t daemon_ftok_logged(int proj_id) {
  const key_t key = daemon_ftok(proj_id);
  if (key == -1) event_log_write(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, kNoDaemonKeyEvent);
  return key;
}
