// The management connector's settings: the "plugins.mdm" snapshot, of
// which the daemon reads "settings.enabled" (whether the manager runs the
// device-management agent). The observer exists only where the install
// type offers guest-machine protection.
#pragma once

#include "daemon/config/ce_observer.h"

class CEMdm : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

constexpr const char *kMdmSettingsPath = "plugins.mdm";

// None while not attached, and always none without guest protection.
extern CERefCounter<CEMdm> *ce_mdm;
