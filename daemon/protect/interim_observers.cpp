// Interim observer of the device-control plug-in: it holds its path's
// snapshot without reading it yet.
#include "daemon/config/ce_observer.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/protect/config_observers.h"

namespace {

class CEMedia : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CEMedia> *ce_media = nullptr;

}  // namespace

void ce_media_attach() {
  if (runtime_settings_get_bool("features.mac.enabled", false))
    ce_observer_attach(&ce_media, "plugins.mac");
}
void ce_media_release() { ce_observer_release(&ce_media); }
