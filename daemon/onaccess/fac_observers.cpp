// The on-access agent's observer: it holds its path's snapshot; the agent
// kind is read from "plugins.fac" when start-up asks for it.
#include "daemon/onaccess/fac_observers.h"

#include <cstdint>

#include "daemon/config/runtime_flags.h"

namespace {

class CEFac : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CEFac> *ce_fac = nullptr;

bool onaccess_offered() { return runtime_settings_get_bool("features.onaccess.enabled", false); }

}  // namespace

void ce_fac_attach(u8 onaccess) {
  if (!onaccess_offered()) return;
  ce_fac = new CERefCounter<CEFac>("plugins.fac", nullptr,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(onaccess)), true);
}
void ce_fac_release() { ce_observer_release(&ce_fac); }
CEJsonPathObserver *ce_fac_get() { return ce_fac ? ce_fac->Get() : nullptr; }

void fac_state_refresh() {}
