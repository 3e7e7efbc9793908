// Interim observers of the scanning layer: each holds its path's snapshot
// without reading it, so that a path missing from the settings shows at
// start-up.
#include "daemon/scan/config_observers.h"

#include <cstdint>
#include <cstdlib>

#include "daemon/config/ce_observer.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/scan/exclusions.h"
#include "ipc/config_rpc.h"

namespace {

class CEFac : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};
class CEFileCacheClean : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};
class CEDeliveryManager : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};
class CEActionAfterLastScan : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CEFac> *ce_fac = nullptr;
CERefCounter<CEFileCacheClean> *ce_file_cache_clean = nullptr;
CERefCounter<CEDeliveryManager> *ce_delivery_manager = nullptr;
CERefCounter<CEActionAfterLastScan> *ce_action_after_last_scan = nullptr;

bool onaccess_offered() { return runtime_settings_get_bool("features.onaccess.enabled", false); }

}  // namespace

void ce_fac_attach(u8 onaccess) {
  if (!onaccess_offered()) return;
  ce_fac = new CERefCounter<CEFac>("plugins.fac", nullptr,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(onaccess)), true);
}
void ce_fac_release() { ce_observer_release(&ce_fac); }
CEJsonPathObserver *ce_fac_get() { return ce_fac ? ce_fac->Get() : nullptr; }

void ce_file_cache_clean_attach() {
  if (onaccess_offered())
    ce_observer_attach(&ce_file_cache_clean, "plugins.fac.settings.clean_file_cache");
}
void ce_file_cache_clean_release() { ce_observer_release(&ce_file_cache_clean); }

void ce_excludes_attach() { excludes_observer_create(); }
void ce_excludes_release() { excludes_observer_destroy(); }

void ce_delivery_manager_attach() {
  ce_observer_attach(&ce_delivery_manager, "daemon.settings.delivery_manager");
}
void ce_delivery_manager_release() { ce_observer_release(&ce_delivery_manager); }

void ce_action_after_last_scan_attach() {
  // No user session can be saved before a power-off.
  json_t *error = rpc_api_screen_values_set(
      json_pack("{s:i, s:i}", "runtime.settings.action_after_last_scan.user_inputs.save_session", 0,
                "runtime.settings.action_after_last_scan.can_save_session", 0),
      0);
  if (error) abort();
  ce_observer_attach(&ce_action_after_last_scan, "runtime.settings.action_after_last_scan");
}
void ce_action_after_last_scan_release() { ce_observer_release(&ce_action_after_last_scan); }

void fac_state_refresh() {}
