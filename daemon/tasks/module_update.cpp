// One detection-module update run under the update lock: the engine's
// update, then what a success, a run with nothing newer and a failure
// each tell the status record, the scheduler, the collector, the guests
// and the update clients.
#include <atomic>
#include <cstdio>
#include <string>

#include "daemon/core/launch_log.h"
#include "daemon/core/system_info.h"
#include "daemon/guests/sva_link.h"
#include "daemon/manager/manager_signals.h"
#include "daemon/scan/config_snapshot.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/settings/cecfg_catalogue.h"
#include "daemon/services/process_info.h"
#include "daemon/stats/collector_events.h"
#include "daemon/stats/security_status.h"
#include "daemon/stats/status_message.h"
#include "daemon/stats/status_record.h"
#include "daemon/tasks/module_reload.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/update/update_control.h"
#include "daemon/update/update_lock.h"
#include "daemon/update/update_progress.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_operations.h"
#include "engine/host/engine_update.h"
#include "platform/event_log.h"
#include "platform/install_type.h"
#include "platform/qor_socket.h"

namespace {

// Runs the engine's update under the update lock and sorts its outcome into new modules, nothing
// newer or failure. The thread's last error is looked at before the returned value, because a run
// with nothing newer also counts as a success. The records are written before the events and
// status messages that report them. Clients get one progress message at the start and one at the
// end, and the replaceable engine and progress calls go through g_ops.
constexpr u32 kUpdateFailedEvent = 0x1510000E;
constexpr u32 kSecurityFlagsAfterUpdate = 10;

enum : int {
  kCollectorNewModules = 10,
  kCollectorNothingNewer = 11,
  kCollectorFailed = 12,
  kCollectorCancelled = 25,
};

int engine_update(_t_zorvs_scanner_ *engine, int clear_files) {
  return engine_update_run(engine, clear_files, nullptr);
}

// The query answers for a word that holds 1 on the way in.
u32 engine_status_query(_t_zorvs_scanner_ *engine) {
  u32 word = 1;
  return engine_scanner_call(engine, engine_op_20802, static_cast<void *>(nullptr),
                             static_cast<void *>(&word));
}

u32 engine_rescan_quarantine(_t_zorvs_scanner_ *engine) {
  return engine_scanner_call(engine, engine_op_4060, static_cast<void *>(nullptr),
                             static_cast<void *>(nullptr));
}

// module_reload calls publish_versions without a null check, so the default needs a function even
// with nothing to publish.
int publish_nothing() { return 0; }

// The order must follow the fields of ModuleUpdateOps; files_changed and load have the same type,
// so swapping them would still compile.
ModuleUpdateOps g_ops = {engine_update,          engine_module_files_changed,
                         engine_reload_modules,  publish_nothing,
                         engine_status_query,    engine_rescan_quarantine,
                         update_progress_notify};
std::string g_lock_path = kUpdateLockPath;
// Stays at the previous run's value when a run ends early for want of an engine or the lock.
std::atomic<u32> g_last_result{0};

bool rescan_quarantine_after_update() {
  ConfigSnapshot view;
  view.Refresh();
  const DaemonSettingsGlobalScanner *scanner = cecfg_global_scanner(view.Global());
  const RefInteger *rescan = scanner ? scanner->after_update_scan_quarantine() : nullptr;
  // Read into a plain bool before the view is released, since the pointers come from that view. A
  // missing section or setting counts as off.
  const bool on = rescan && rescan->Get() != 0;
  view.Release();
  return on;
}

// Reads the last update time from the status record, so callers update that record first.
void collector_signature_event(int code) {
  char version[24];
  scom_signature_event(code, get_vdb_version(version, sizeof version), status_get_last_update());
}

void new_modules(_t_zorvs_scanner_ *engine, int reload_after) {
  status_set_update_done(1);
  // The current scheduler comes with a reference that must be given back; without a scheduler the
  // event is skipped.
  if (Scheduler *scheduler = scheduler_get_current()) {
    scheduler->RaiseEvent(SCHED_EVENT_MODULES_UPDATED);
    scheduler->Unref();
  }
  // Not forced: the modules are loaded again only if their files changed. It precedes the rescan
  // so that the quarantine is scanned with the reloaded modules.
  if (reload_after) reload_av_modules();
  if (rescan_quarantine_after_update()) g_ops.rescan_quarantine(engine);
  collector_signature_event(kCollectorNewModules);
  if (zorvs_itype && zorvs_itype->sva_enabled) sva_send_sync_command(0, "", "");
  security_status_update(kSecurityFlagsAfterUpdate, nullptr);
}

void failed(_t_zorvs_scanner_ *engine, u32 result, u32 tag) {
  // Drops the top bit: 0xF000 becomes 0x7000, a cancelled run, and 0xA005 becomes 0x2005. The
  // clients still get the unmasked result.
  const u32 error = result & 0x7FFF;
  // Once ug_signal_invoked is set, a failure is neither counted nor logged, but the collector and
  // the clients still hear of it.
  if (!ug_signal_invoked) {
    status_count_update_attempt();
    EventLogArgUpdError reason("Reason", error);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kUpdateFailedEvent, &reason);
  }
  if (engine)
    collector_signature_event(error == kUpdateCancelled ? kCollectorCancelled : kCollectorFailed);
  if (error == kUpdateCancelled)
    g_ops.progress(UPDATE_PHASE_STOPPED, kUpdateCancelled, 0, upd_engine_last_update_time(),
                   result, nullptr, tag);
  else
    g_ops.progress(UPDATE_PHASE_FAILED, result, 0, 0, result, nullptr, tag);
}

}  // namespace

ModuleUpdateOps module_update_ops() { return g_ops; }
void module_update_ops_set(const ModuleUpdateOps &ops) { g_ops = ops; }
// A null path restores the default.
void module_update_lock_path_set(const char *path) { g_lock_path = path ? path : kUpdateLockPath; }
u32 update_last_result() { return g_last_result.load(); }

int update_av_modules(int reload_after, int notify_flags, int clear_files, int clear_state) {
  _t_zorvs_scanner_ *const engine = ug_zorvs_scanner;
  if (!engine) return 0;
  const u32 tag = static_cast<u32>(notify_flags);
  // Sent before the lock is tried, so a run that finds it busy still shows clients a start
  // followed by a failure.
  g_ops.progress(UPDATE_PHASE_STARTED, 0, 0, 0, 0, nullptr, tag);
  update_lock *lock = update_lock_acquire(g_lock_path.c_str());
  if (!lock) {
    failed(engine, kUpdateLockBusy, tag);
    return 1;
  }
  // Under the lock, and before the update, so that this run already works with the cleared time.
  if (clear_state) engine_update_time_clear(engine);
  const int returned = g_ops.update(engine, clear_files);
  // Read at once, before another call on this thread can replace the last error.
  const u32 result = daemon_lasterr_code();
  g_last_result.store(result);
  if (qor_select_drop_timeout.load()) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", result);
    launch_log("update on finish (%s)", hex);
  }
  int outcome = 0;
  // Tested before the returned value, which may be non-zero here too; otherwise this case would be
  // reported as a failure.
  if (result == kUpdateNothingNewer) {
    status_set_update_done(0);
    collector_signature_event(kCollectorNothingNewer);
  } else if (returned == 0) {
    new_modules(engine, reload_after);
  } else {
    failed(engine, result, tag);
    outcome = 1;
  }
  if (outcome == 0) {
    g_ops.progress(UPDATE_PHASE_FINISHED, result, 0, 0, result, nullptr, tag);
    status_send(DaemonDest::Gui);
    if (zorvs_itype && zorvs_itype->zvs_console_enabled) status_send(DaemonDest::Syscon);
  }
  // Held through the reload and the messages, so another run cannot start among them. The earlier
  // returns hold no lock.
  update_lock_release(lock);
  return outcome;
}
