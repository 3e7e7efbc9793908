// The on-access agent kind, read from the "plugins.fac" snapshot.
#include <cstddef>

#include "daemon/onaccess/fac_observers.h"
#include "daemon/onaccess/local_volumes.h"
#include "daemon/settings/json_path.h"

// Turns the "plugins.fac" settings into an agent name: when enabled, types 1 to 4 index the table,
// so 3 gives "preload"; otherwise the result is null.
const char *fac_agent_type_from_settings() {
  static const char *const kKinds[] = {"fac", "kac", "preload", "dac"};
  CEJsonPathObserver *fac = ce_fac_get();
  if (!fac) return nullptr;
  const char *kind = nullptr;
  bool enabled = false;
  json_get_bool_checked(json_path_get(fac->Value(), "settings.enabled"), &enabled);
  if (enabled) {
    const int type = json_path_get_int_checked(fac->Value(), "settings.type");
    if (type >= 1 && static_cast<size_t>(type) <= sizeof kKinds / sizeof kKinds[0])
      kind = kKinds[type - 1];
  }
  // The name outlives the snapshot because it points into the static table.
  fac->Unref();
  return kind;
}
