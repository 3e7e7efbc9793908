// The two observer waves, their teardown and reload, and the daemon's
// reactions to settings writes and imports.
#include "daemon/observers/ce_registry.h"

#include <unistd.h>

#include "daemon/auth/config_observers.h"
#include "daemon/config/ce_engine.h"
#include "daemon/logs/config_observers.h"
#include "daemon/mgmt/config_observers.h"
#include "daemon/observers/ce_general.h"
#include "daemon/observers/daemon_self.h"
#include "daemon/events/event_queue.h"
#include "daemon/observers/core_steps.h"
#include "daemon/protect/config_observers.h"
#include "daemon/onaccess/fac_observers.h"
#include "daemon/onaccess/verdict_caches.h"
#include "daemon/scan/config_observers.h"
#include "daemon/scan/delivery_settings.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/scan/status_view.h"
#include "daemon/services/config_observers.h"
#include "daemon/stats/report_settings.h"
#include "daemon/stats/security_status.h"
#include "daemon/tasks/action_after_scan.h"
#include "ipc/config_rpc.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/lasterr.h"

namespace {

// Builds, rebuilds and tears down the daemon's configuration observers, and turns settings changes
// into status refreshes and requests. ce_config_attach opens the engine before creating anything
// that reads through it, ce_config_init adds the second wave, and ce_config_deinit undoes one wave
// or both. A reload is a full teardown followed by the first wave only, so second-wave observers
// stay absent until ce_config_init runs again. Writes over RPC reach the status through
// ce_rpc_notify, while imports refresh it in their own function.
constexpr u32 kEngineUnavailableEvent = 0x1510000C;
constexpr u32 kStatusAnnounceFlags = 7;
constexpr u32 kApplianceCheckRequest = 118;
constexpr u32 kDaemonComponentId = 0x2000600;

const char *product() { return zorvs_itype ? zorvs_itype->ce_product : nullptr; }

void notify_status() { security_status_update(kStatusAnnounceFlags, nullptr); }

}  // namespace

void ce_config_attach(u8 engine_start, u8 onaccess) {
  if (ce_engine_open(engine_start) != 0) {
    EventLogArgQorError reason("Reason", qor_lasterr_code());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEngineUnavailableEvent, &reason);
    // _exit skips atexit handlers and static destructors; at this point no observer or RPC object
    // has been created that would need a release.
    _exit(69);
  }
  rpc_daemon_create(product(), ce_rpc_notify, nullptr);
  cecfg_snapshot_build();
  status_scanner_view_attach();
  // Must precede fac_observer_create and ce_presentation_mode_attach: both read a feature flag
  // that defaults to false, so without the published table they would create nothing.
  ce_runtime_attach();
  ce_general_attach();
  ce_scom_attach();
  ce_syslog_attach();
  fac_observer_create(onaccess);
  ce_media_attach();
  ce_report_attach();
  ce_pam_attach();
  ce_rollback_attach();
  ce_proxy_attach();
  ce_mirror_attach();
  ce_update_attach();
  proxy_agent_init(1);
  ce_presentation_mode_attach();
  ce_scache_attach();
  ce_sva_attach();
  ce_mdm_attach();
  ce_appliance_attach();
  ce_syscon_attach();
}

void ce_config_init() {
  ce_privileges_attach();
  ce_disklogs_attach();
  ce_plainlogs_attach();
  event_queue_attach();
  clean_file_cache_observer_create();
  ce_spamlog_attach();
  ce_dbgdisk_attach();
  // Skipped on install types without antivirus, yet ce_config_deinit releases these three
  // regardless, so their release functions have to accept an observer that was never created.
  if (itype_has_antivirus(1)) {
    ce_excludes_attach();
    ce_scache_client_attach(&ug_zorvs_scanner);
    delivery_observer_create();
  }
  proxy_agent_init(0);
  action_after_scan_init();
}

void ce_config_deinit() {
  status_scanner_view_release();
  cecfg_snapshot_teardown();
  action_after_scan_free();
  ce_sva_release();
  ce_syscon_release();
  ce_appliance_release();
  ce_excludes_release();
  delivery_observer_destroy();
  ce_dbgdisk_release();
  ce_spamlog_release();
  clean_file_cache_observer_destroy();
  ce_scache_client_release();
  ce_update_release();
  ce_mirror_release();
  ce_proxy_release();
  ce_privileges_release();
  ce_pam_release();
  ce_rollback_release();
  ce_report_release();
  ce_syslog_release();
  ce_scom_release();
  ce_general_release();
  fac_observer_destroy();
  proxy_agent_release();
  ce_media_release();
  ce_scache_release();
  ce_mdm_release();
  ce_presentation_mode_release();
  event_queue_stop();
  ce_plainlogs_release();
  ce_disklogs_release();
  request_queue_drop();
  ce_runtime_release();
  rpc_api_destroy();
  // Closed last, once the observers and the RPC object working over the engine are gone.
  ce_engine_close();
}

void ce_config_reload(void *loaded_instance, u8 engine_start) {
  ce_config_deinit();
  // Belongs between the two calls: the teardown has closed the engine, and the attach opens
  // whichever one is bound by then.
  ce_engine_rebind(loaded_instance);
  ce_config_attach(engine_start, 1);
}

void ce_rpc_notify(unsigned kind, void *) {
  if (kind == RPC_CLASS_VALUES_SET || kind == RPC_CLASS_SET_TO_DEFAULT) notify_status();
}

int confeng_import_and_notify(const void *data, u32 length, int mode) {
  const int result = ce_engine_import(data, length, static_cast<u32>(mode));
  if (result == 0) notify_status();
  return result;
}

// The observer comes from the second wave, so a call between the waves or after teardown gets
// 5000.
int ce_privileges_reload() {
  CERefCounterInterface *observer = ce_privileges_observer();
  return observer ? observer->Reload() : 5000;
}

int ce_syscon_changed(void *, CESyscon *now, CESyscon *before) {
  // The first snapshot has no predecessor and sends nothing. Later ones are compared switch by
  // switch, so false/false to false/true sends one request, and switching off counts as a change
  // too.
  if (!before || (now->updates_enabled == before->updates_enabled &&
                  now->system_upd_enabled == before->system_upd_enabled))
    return 0;
  // Word 0 is the length in bytes, 6 words of 4 = 24, and must follow the array's size; word 1 is
  // the type that daemon_self_send records.
  const u32 request[6] = {24, kApplianceCheckRequest, 0, kDaemonComponentId, 0, 0};
  daemon_self_send(request, sizeof request);
  return 0;
}

void ce_runtime_attach() {
  ce_runtime_publish();
  ce_runtime = new CERefCounter<CERuntime>(kRuntimeSettingsPath, runtime_settings_changed,
                                           nullptr, true);
}

// Ignores both snapshots: the reapply takes the current "plugins.fac" snapshot and reads the flags
// itself. Without that observer, as during the first wave before fac_observer_create, it does
// nothing.
int runtime_settings_changed(void *, CERuntime *, CERuntime *) {
  fac_settings_reapply();
  return 0;
}
