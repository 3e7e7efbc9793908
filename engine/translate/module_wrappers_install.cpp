// Hands the wrappers' creators to the platform's start-up.
#include "engine/translate/module_wrappers_install.h"

#include "engine/modules/confeng_wrapper.h"
#include "engine/modules/pelar_wrapper.h"
#include "engine/translate/translator.h"
#include "platform/module_wrappers.h"

// Registers the wrappers' creator functions with the platform layer through one constant table.
void module_wrappers_install() {
  // Static, so the address given to module_wrappers_set outlives this call.
  static const module_wrapper_hooks hooks = {translator_module_create, confeng_module_create,
                                             pelar_module_create, eapi_app_pelar_update_module_list};
  module_wrappers_set(&hooks);
}
