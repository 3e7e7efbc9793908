// Interim observer of the guest-machine plug-in: it holds its path's
// snapshot without reading it yet; the packet-filter rule comes with the
// plug-in itself.
#include "daemon/config/ce_observer.h"
#include "daemon/mgmt/config_observers.h"
#include "platform/components.h"

namespace {

class CESva : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CESva> *ce_sva = nullptr;

}  // namespace

void ce_sva_attach() {
  if (itype_has_sva(1)) ce_observer_attach(&ce_sva, "plugins.sva");
}
void ce_sva_release() { ce_observer_release(&ce_sva); }
