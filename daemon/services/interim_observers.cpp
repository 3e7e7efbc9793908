// Interim observers of the system services: each holds its path's snapshot
// without reading it yet, so that a path missing from the settings shows at
// start-up. The packet-filter rules come with their own service.
#include "daemon/config/ce_observer.h"
#include "daemon/services/config_observers.h"
#include "daemon/services/syscon_settings.h"
#include "platform/components.h"

namespace {

class CEAppliance : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CEAppliance> *ce_appliance = nullptr;
CERefCounter<CESyscon> *ce_syscon = nullptr;

bool appliance_updates_offered() {
  return zorvs_itype && zorvs_itype->is_appliance && itype_is_appliance(1);
}

}  // namespace

void ce_appliance_attach() {
  if (appliance_updates_offered()) ce_observer_attach(&ce_appliance, "daemon.settings.appliance");
}
void ce_appliance_release() { ce_observer_release(&ce_appliance); }
void ce_syscon_attach() {
  if (appliance_updates_offered()) ce_observer_attach(&ce_syscon, "plugins.syscon");
}
void ce_syscon_release() { ce_observer_release(&ce_syscon); }
