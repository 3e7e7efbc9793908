// Interim observers of the logs: each holds its path's snapshot without
// reading it yet. The protection status is only counted until it is computed.
#include <atomic>

#include "daemon/config/ce_observer.h"
#include "daemon/logs/config_observers.h"

namespace {

class CEScom : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CEScom> *ce_scom = nullptr;
std::atomic<u32> status_updates{0};

}  // namespace

void ce_scom_attach() { ce_observer_attach(&ce_scom, "daemon.settings.scom"); }
void ce_scom_release() { ce_observer_release(&ce_scom); }

void security_status_update(u32, DaemonCon *) { ++status_updates; }
u32 security_status_update_count() { return status_updates.load(); }
