// The console plug-in's settings snapshot ("plugins.syscon"): whether
// product and operating-system updates are offered on the console.
#pragma once

#include "daemon/config/ce_observer.h"
#include "daemon/settings/json_path.h"

class CESyscon : public CEJsonPathObserver {
 public:
  explicit CESyscon(const char *path) : CEJsonPathObserver(path) {
    json_get_bool_default(json_object_get(Value(), "updates_enabled"), &updates_enabled, false);
    json_get_bool_default(json_object_get(Value(), "system_upd_enabled"), &system_upd_enabled,
                          false);
  }

  bool updates_enabled = false;
  bool system_upd_enabled = false;
};
