// The scanner engine in the daemon's start-up: the start parameters, the
// engine instance both roles create, the module set the scanner loads into
// it, and the module versions it records.
#include "daemon/main/engine_start.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "daemon/core/daemon_state.h"
#include "daemon/core/launch_log.h"
#include "daemon/core/system_info.h"
#include "daemon/logs/engine_records.h"
#include "daemon/manager/manager_signals.h"
#include "daemon/stats/status_services.h"
#include "daemon/observers/ce_registry.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/services/process_info.h"
#include "daemon/quarantine/quarantine_dir.h"
#include "daemon/quarantine/quarantine_leftovers.h"
#include "daemon/tasks/module_reload.h"
#include "daemon/update/update_control.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_kind_wrappers.h"
#include "engine/modules/confeng_wrapper.h"
#include "engine/modules/pelar_wrapper.h"
#include "engine/translate/translator.h"
#include "platform/event_log.h"
#include "platform/host_callbacks.h"
#include "platform/install_type.h"
#include "platform/lasterr.h"
#include "platform/str.h"
#include "platform/strformat.h"
#include "platform/translate.h"
#include "platform/update_groups.h"

namespace {

constexpr u32 kNoMemoryEvent = 0x14100002;
constexpr u32 kEngineUnavailableEvent = 0x1510000C;
constexpr u32 kModuleNotStartedEvent = 0x15100092;
constexpr u32 kLanguageNotSetEvent = 0x15100083;
constexpr u32 kModulesNeedUpdateEvent = 0x1510000E;
constexpr u32 kNothingToInstall = 0x1102;
constexpr int kEngineCoreFailedManagementEvent = 23;

// Where the start parameters keep each directory.
enum : size_t {
  kModuleDir = 0,
  kMirrorDir = 1,
  kQuarantineDir = 2,  // the engine's quarantine services read the third
  kReputationDir = 3,  // handed to the sample-delivery worker
};

// The modules whose failure to start is reported, in report order.
struct ModuleName {
  u32 bit;
  const char *name;
};
constexpr ModuleName kModuleNames[] = {
    {kEngineBitSwat, "swat"},           {kEngineBitProtoscan, "protoscan"},
    {kEngineBitParental, "parental"},   {kEngineBitTranslator, "translator"},
    {kEngineBitDatabase, "dblite"},     {kEngineBitModuleList, "pelar"},
    {kEngineBitConfeng, "confeng"},
};

// Kept from step 9 until the engine is created.
EngineInitParams *g_start_params;

// The installation's update groups decide which modules start, but the
// scanning core always runs in the scanner: an install type that takes no
// core updates still scans with the core it has.
bool start_scanning_core(_t_zorvs_scanner_ *engine) {
  if (engine_instance_has(engine, kEngineBitScanner)) return true;
  EngineThreadInstance scope(engine);
  if (engine_kind_start(engine, kEngineKindScanner) != 0) return false;
  engine->loaded_kinds |= kEngineBitScanner;
  engine_module_info_update(engine, kEngineKindScanner);
  return true;
}

// While the start-time update runs, a stop signal cancels it as a cancel
// request does in service. The cancel is asked again at every look: it
// reaches only the operation under way, and the run may not have begun
// one yet when the signal came.
class StopCancelsUpdate {
 public:
  StopCancelsUpdate() : thread_([this] { Watch(); }) {}
  ~StopCancelsUpdate() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  StopCancelsUpdate(const StopCancelsUpdate &) = delete;
  StopCancelsUpdate &operator=(const StopCancelsUpdate &) = delete;

 private:
  static constexpr std::chrono::milliseconds kLookInterval{100};

  void Watch() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!wake_.wait_for(hold, kLookInterval, [this] { return done_; }))
      if (__atomic_load_n(&ug_signal_invoked, __ATOMIC_ACQUIRE)) cancel_update();
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// One module update run at start; a failure when it must succeed ends the
// process (status 69). A stop during the run ends the process cleanly.
void update_modules_at_start(bool must_succeed) {
  const char *start = translate_ids("IDUS_ANTIVIRUS_UPDATE_START|Start Antivirus modules update");
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", "%s", start);
  printf("\n%s...\n", start);
  fflush(stdout);
  int failed;
  {
    const StopCancelsUpdate stop_cancels;
    failed = update_av_modules(0, 0, 0, 0);
  }
  if (ug_signal_invoked) {
    launch_log("stopped during the start-time update");
    exit(0);
  }
  if (failed != 0 && must_succeed) exit(69);
  const char *done = translate_ids("IDUS_ANTIVIRUS_UPDATE_DONE|Antivirus modules update done");
  printf("%s.\n", done);
  fflush(stdout);
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", "%s.", done);
}

// Installed modules that need an update get one that must succeed; with a
// sound set the install type may still ask for one at every start.
void module_update_at_start(u32 module_check_result) {
  if (module_check_result != 0) {
    if (module_check_result != kNothingToInstall) {
      EventLogArgUpdError reason("Reason", module_check_result);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kModulesNeedUpdateEvent, &reason);
    }
    update_modules_at_start(true);
  } else if (zorvs_itype && zorvs_itype->update_modules_at_start) {
    update_modules_at_start(false);
  }
}

}  // namespace

void engine_start_params_create(const install_dirs *dirs) {
  g_start_params = engine_init_params_create();
  if (!g_start_params) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoMemoryEvent);
    _exit(71);
  }
  const size_t size = sizeof g_start_params->dirs[0];
  StrPrintf(g_start_params->dirs[kModuleDir], size, "%s/", dirs->slot[INSTALL_DIR_EBASE]);
  StrPrintf(g_start_params->dirs[kMirrorDir], size, "%s/mirror/", dirs->slot[INSTALL_DIR_EBASE]);
  get_quarantine_dir(g_start_params->dirs[kQuarantineDir], size);
  StrPrintf(g_start_params->dirs[kReputationDir], size, "%s/brume/",
            dirs->slot[INSTALL_DIR_ECACHE]);
}

void engine_scanner_create() {
  EngineSettings *settings = nullptr;
  if (g_start_params && zorvs_itype) {
    const u32 requested = kEngineBitScanner | eapi_get_upd_groups_to_initialize(nullptr);
    settings = engine_settings_create(zorvs_itype->product_name_upd, requested);
  }
  if (settings) {
    settings->kernel_64bit = kernel_is_64bit();
    ug_zorvs_scanner = engine_instance_create(g_start_params, settings, 0);
    engine_settings_free(settings);
  } else {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_NOMEM);
  }
  engine_init_params_free(g_start_params);
  g_start_params = nullptr;
  if (ug_zorvs_scanner) return;
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEngineUnavailableEvent, &reason);
}

int load_engine_modules(_t_zorvs_scanner_ *engine) {
  int missing = engine_reload_modules(engine);
  if (missing >= 0 && !start_scanning_core(engine)) missing = -1;
  if (missing > 0) {
    for (const ModuleName &module : kModuleNames) {
      if (!(static_cast<u32>(missing) & module.bit)) continue;
      EventLogArg name("Module", module.name);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kModuleNotStartedEvent, &name);
    }
  }
  if (engine_instance_has(engine, kEngineBitTranslator) &&
      module_set_language(engine, static_cast<u16>(zorvs_language_id)) != 0) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kLanguageNotSetEvent);
  }
  return missing;
}

void scanner_engine_start(u32 module_check_result) {
  // Reloads after updates load the module set as the start does.
  ModuleUpdateOps ops = module_update_ops();
  ops.load = load_engine_modules;
  ops.publish_versions = log_module_versions;
  module_update_ops_set(ops);
  component_cleanup();
  quarantine_remove_leftovers();
  module_update_at_start(module_check_result);
  if (load_engine_modules(ug_zorvs_scanner) == -1) {
    EventLogArgQorError reason("Reason", qor_lasterr_code());
    scom_engine_event(kEngineCoreFailedManagementEvent);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEngineUnavailableEvent, &reason);
    _exit(69);
  }
  translator_module_attach(ug_zorvs_scanner);
  pelar_module_attach(ug_zorvs_scanner);
  disklog_engine_set(ug_zorvs_scanner);
  ce_config_reload(ug_zorvs_scanner, 0);
}

void scanner_engine_destroy() {
  if (!ug_zorvs_scanner) return;
  // The wrappers use the instance without owning it.
  disklog_engine_set(nullptr);
  translator_install(nullptr);
  pelar_module_release();
  confeng_module_release();
  engine_instance_destroy(ug_zorvs_scanner);
  ug_zorvs_scanner = nullptr;
}

int log_module_versions() {
  if (!ug_zorvs_scanner) return 0;
  for (u32 index = 0; index < engine_kind_count(); ++index) {
    EngineModuleInfo row;
    if (engine_module_info_get(ug_zorvs_scanner, static_cast<int>(index), &row) != 0)
      memset(&row, 0, sizeof row);
    row.name[sizeof row.name - 1] = '\0';
    char version[sizeof row.version + 1];
    StrCopyN(version, sizeof version, row.version, sizeof row.version);
    if (strcmp(row.name, "engine") == 0) {
      daemon_state.engine_build = row.build;
      qor_rwlock_wrlock(daemon_state.lock);
      StrCopy(daemon_state.engine_version, sizeof daemon_state.engine_version, version);
      qor_rwlock_unlock(daemon_state.lock);
    }
    if (version[0]) {
      const char *line =
          translate_ids("IDUS_ANTIVIRUS_MODULE_VERSION|Antivirus module %s, version %s");
      event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", line, row.name, version);
    }
  }
  return 0;
}
