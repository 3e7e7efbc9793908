// The appliance's update settings: the product repository
// ("daemon.settings.appliance") and the console's switches
// ("plugins.syscon"). Both observers exist only on an appliance; a change
// of either switch makes the daemon check again (request 118 to itself).
#pragma once

#include "daemon/config/ce_observer.h"
#include "daemon/services/syscon_settings.h"

class CEAppliance : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
  // "repo_url"; "" when missing or not a text.
  const char *repo_url() const;
};

// None while not attached.
extern CERefCounter<CEAppliance> *ce_appliance;
extern CERefCounter<CESyscon> *ce_syscon;

// The "plugins.syscon" change handler.
int syscon_settings_changed(void *user, CESyscon *now, CESyscon *before);
