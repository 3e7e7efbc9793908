// The "plugins.scache" observer and the scan-cache agent's start predicate.
// The packet-filter rule for the server's port comes with the packet-filter
// operations; the manager only needs the enabled flag.
#include "daemon/guests/ce_scache.h"

#include "daemon/guests/agents.h"
#include "daemon/services/config_observers.h"
#include "daemon/settings/json_path.h"
#include "platform/components.h"

CERefCounter<CEScache> *ce_scache = nullptr;

CEScache::CEScache(const char *path) : CEJsonPathObserver(path) {
  bool configured = false;
  json_get_bool_checked(json_object_get(Value(), "enabled"), &configured);
  enabled = configured && itype_has_scache(1);
  const json_t *p = json_object_get(Value(), "port");
  if (json_is_integer(p)) port = static_cast<u32>(json_integer_value(p));
}

void ce_scache_attach() {
  if (itype_has_scache(1)) ce_observer_attach(&ce_scache, kScacheSettingsPath);
}

void ce_scache_release() { ce_observer_release(&ce_scache); }

bool scache_agent_enabled() {
  if (!ce_scache) return false;
  CEScache *snapshot = ce_scache->Get();
  const bool enabled = snapshot->enabled;
  snapshot->Unref();
  return enabled;
}
