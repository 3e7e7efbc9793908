// Interim observers of the scanning layer: each holds its path's snapshot
// without reading it, so that a path missing from the settings shows at
// start-up.
#include "daemon/scan/config_observers.h"

#include "daemon/config/ce_observer.h"
#include "daemon/scan/exclusions.h"

namespace {

class CEDeliveryManager : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CEDeliveryManager> *ce_delivery_manager = nullptr;

}  // namespace

void ce_excludes_attach() { excludes_observer_create(); }
void ce_excludes_release() { excludes_observer_destroy(); }

void ce_delivery_manager_attach() {
  ce_observer_attach(&ce_delivery_manager, "daemon.settings.delivery_manager");
}
void ce_delivery_manager_release() { ce_observer_release(&ce_delivery_manager); }
