// The "plugins.mdm" observer: each change only replaces the snapshot.
#include "daemon/mgmt/ce_mdm.h"

#include "daemon/mgmt/config_observers.h"
#include "platform/components.h"

CERefCounter<CEMdm> *ce_mdm = nullptr;

void ce_mdm_attach() {
  if (itype_has_sva(1)) ce_observer_attach(&ce_mdm, kMdmSettingsPath);
}

void ce_mdm_release() { ce_observer_release(&ce_mdm); }
