// What an update context holds, for the update client's own parts; hosts
// see only the opaque UpdateContext of update_context.h.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/host_callbacks.h"
#include "platform/types.h"
#include "transport/http/url_downloader.h"
#include "update/client/backup_store.h"
#include "update/client/component_lists.h"
#include "update/client/mirror.h"
#include "update/client/package_installer.h"
#include "update/client/package_manager.h"
#include "update/client/pcu_manager.h"
#include "update/client/update_random.h"

constexpr size_t kUpdPathBytes = 4096;

// Phases of a run.
enum : u32 {
  UPDATE_PHASE_IDLE = 0,
  UPDATE_PHASE_FETCHING = 1,
  UPDATE_PHASE_DOWNLOADING = 2,
  UPDATE_PHASE_INSTALLING = 3,
  UPDATE_PHASE_FINISHING = 7,
};

struct UpdateContext {
  // Held for a whole run and every other operation; a run's steps take it
  // again, so it is recursive.
  std::recursive_mutex lock;
  std::atomic<u32> phase{UPDATE_PHASE_IDLE};
  u32 last_fetch_result = 0;
  bool fetched = false;
  UrlDownloader downloader;
  const UpdateOptions *options = nullptr;
  char update_dir[kUpdPathBytes] = "";  // "<data>/updfiles/"
  char last_ver[kUpdPathBytes] = "";    // lastupd.ver
  char current_ver[kUpdPathBytes] = "";  // upd.ver
  char pcu_ver[kUpdPathBytes] = "";     // updpcu.ver
  char compat_path[kUpdPathBytes] = "";  // module directory + "mod_comp.dat"
  char module_dir[kUpdPathBytes] = "";  // ends in "/"
  char cache_dir[kUpdPathBytes] = "";   // the downloader's cache
  char server_base[kUpdPathBytes] = "";  // where update.ver came from
  // Seconds since 1970; -1 when data.txt holds none, 0 before they are read.
  i64 last_attempt_time = 0;
  i64 last_update_time = 0;
  u32 run_flags = 0;
  std::atomic<u32> cancel{0};
  char version[32] = "";
  char offered_pcu_version[32] = "";
  char service_id[32] = "";
  char pcu_file[kUpdPathBytes] = "";
  int flags = 0;
  UpdateRandom random;
  UpdateClock clock = upd_time_now;
  ComponentLists lists;
  CPackageManager packages;
  CPcuManager pcu;
  CMirror mirror;
  PackageInstaller installer;
  CBackupStore backup;

  explicit UpdateContext(u64 seed) : random(seed) {}
};

// Test seams: a fixed seed for the context's generator and a clock.
void upd_context_set_seams(UpdateContext *context, u64 seed, UpdateClock clock);

// Sets the run's phase and tells the host (kind 6).
void upd_set_phase(UpdateContext *context, const UpdateOptions *options, u32 phase);
// The context's copies of "LastUpdateAttempt" and "LastUpdate" from data.txt
// (-1 each when missing); unchanged when data.txt cannot be opened.
void upd_read_update_times(UpdateContext *context, const UpdateOptions *options);

// Step of a run: the compatibility file update.ver names, fetched into the
// module directory; without one (or when it fails) the run has none. 0, or
// 4114 when the list is longer than the engine reads: the current file is
// kept and the run fails.
int upd_run_compat_list(UpdateContext *context);
