// Start predicate of the device-management agent.
#include "daemon/guests/agents.h"

#include "daemon/mgmt/ce_mdm.h"
#include "daemon/settings/json_path.h"

// Takes a counted snapshot of the observer's settings and drops it only after the lookup, which
// reads the snapshot's own JSON.
bool mdm_agent_enabled() {
  if (!ce_mdm) return false;
  CEMdm *snapshot = ce_mdm->Get();
  bool enabled = false;
  json_get_bool_checked(json_path_get(snapshot->Value(), "settings.enabled"), &enabled);
  snapshot->Unref();
  return enabled;
}
