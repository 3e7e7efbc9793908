// The module-list wrapper (module kind 30): hands the module-information
// list on after each change and asks whether a version is supported.
#pragma once

#include "engine/modules/ref_module.h"

class RefPelar : public RefModule {
 public:
  RefPelar(const char *dir, const char *alt_dir) : RefModule(MODULE_ID_PELAR, dir, alt_dir) {}
  explicit RefPelar(_t_zorvs_scanner_ *instance) : RefModule(instance) {}
};

// Installs a wrapper loading from module_dir (alt_dir when the module does
// not start there), or one around an instance loaded elsewhere. Start-up
// only.
void pelar_module_create(const char *module_dir, const char *alt_dir);
void pelar_module_attach(_t_zorvs_scanner_ *instance);
// RefModule::Reload on the wrapper, when there is one.
void pelar_module_reload();
// Deletes the holder and its wrapper.
void pelar_module_release();

// Operation 20805 with the list: 7000 without a wrapper or module, else the
// module's result (8000, 7015 or 3101 from the instance).
u32 eapi_app_pelar_update_module_list(void *list);
// Whether the module supports version "major[.minor[.patch]]" (none counts
// as 0.0.0), packed as major | minor << 8 | patch << 16.
bool pelar_version_supported(const char *version);
// The packing of pelar_version_supported.
u32 pelar_version_pack(const char *version);
