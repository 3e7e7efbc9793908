// Interim observers of the scanning layer: each holds its path's snapshot
// without reading it, so that a path missing from the settings shows at
// start-up.
#include "daemon/scan/config_observers.h"

#include <cstdlib>

#include "daemon/config/ce_observer.h"
#include "daemon/scan/exclusions.h"
#include "ipc/config_rpc.h"

namespace {

class CEDeliveryManager : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};
class CEActionAfterLastScan : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CEDeliveryManager> *ce_delivery_manager = nullptr;
CERefCounter<CEActionAfterLastScan> *ce_action_after_last_scan = nullptr;

}  // namespace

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
