// The detection-module update run, and reloading the scanner-engine modules
// after an update or when newer module files appeared.
#pragma once

#include "platform/buffer.h"
#include "platform/types.h"

struct _t_zorvs_scanner_;

// Result of an update run that could not take the update lock.
constexpr u32 kUpdateLockBusy = 0x9001;
// Last error of an update that found no newer modules.
constexpr u32 kUpdateNothingNewer = 0xD003;
// The low 15 bits of a cancelled update's result.
constexpr u32 kUpdateCancelled = 0x7000;

// What the update run and the reload reach outside the daemon's records.
// The defaults call the engine host and the update clients' progress; the
// scanner's start-up puts in its module loading, tests put fakes in.
struct ModuleUpdateOps {
  // One engine update run: 0, or non-zero with the thread's last error set.
  int (*update)(_t_zorvs_scanner_ *engine, int clear_files);
  // Not 0 when module files on disk differ from the loaded ones.
  int (*files_changed)(_t_zorvs_scanner_ *engine);
  // Loads the module set again: negative when the engine core did not start.
  int (*load)(_t_zorvs_scanner_ *engine);
  // Publishes the loaded modules' versions.
  int (*publish_versions)();
  // The engine's status query: 0 when it answers that all is well.
  u32 (*status_query)(_t_zorvs_scanner_ *engine);
  // Asks the engine to scan the quarantine again.
  u32 (*rescan_quarantine)(_t_zorvs_scanner_ *engine);
  // update_progress_notify (daemon/update/update_progress.h).
  void (*progress)(u32 phase, u32 value1, u32 value2, u64 value3, u32 result, buffer *text,
                   u32 tag);
};

// The operations in use, and their replacement (set before threads run).
ModuleUpdateOps module_update_ops();
void module_update_ops_set(const ModuleUpdateOps &ops);

// Where the update lock lives; tests point it into a temporary directory.
void module_update_lock_path_set(const char *path);

// One detection-module update run (reload after it, the requester tag of
// the update clients, clear the downloaded update files, clear the update
// state): 0 when it succeeded, nothing newer was offered or no engine is
// loaded; 1 when it failed.
int update_av_modules(int reload_after, int notify_flags, int clear_files, int clear_state);
// The result of the latest update run.
u32 update_last_result();

// Reloads the engine's modules when forced or when the engine reports that
// its module files changed.
void module_reload(bool force);
// Periodic task: module_reload without force.
void reload_av_modules();
