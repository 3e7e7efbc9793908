// Reloading the scanner-engine modules: forced after an update, or found
// due by the periodic check when newer module files appeared on disk.
#include "daemon/onaccess/verdict_caches.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/stats/status_services.h"
#include "daemon/tasks/module_reload.h"
#include "platform/crash_dump.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_paths.h"
#include "platform/lasterr.h"

namespace {

constexpr u32 kModulesNotLoadedEvent = 0x1510000C;

enum : int {
  kCollectorEngineFailed = 23,
  kCollectorEngineOk = 24,
};

}  // namespace

void module_reload(bool force) {
  _t_zorvs_scanner_ *const engine = ug_zorvs_scanner;
  if (!engine) return;
  const ModuleUpdateOps ops = module_update_ops();
  if (force || ops.files_changed(engine) != 0) {
    clean_file_cache_clear();
    if (ops.load(engine) < 0) {
      EventLogArgQorError reason("Reason", qor_lasterr_code());
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kModulesNotLoadedEvent, &reason);
      scom_engine_event(kCollectorEngineFailed);
    } else {
      ops.publish_versions();
      scom_engine_event(kCollectorEngineOk);
    }
  }
  // A sound engine after the reload: a crash that asked for dumps is over.
  if (ops.status_query(engine) == 0) crash_dump_flag_set(ug_install_dirs, 0);
}

void reload_av_modules() { module_reload(false); }
