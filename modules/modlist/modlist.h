// The module-list companion (module kind 30): every version is supported,
// and a new module list is taken as it is.
#pragma once

#include "modules/loader/companion.h"

enum : uint32_t {
  MODLIST_KIND = 30,
  MODLIST_OP_VERSION_SUPPORTED = 20804,  // (u32 packed version, u32 *answer)
  MODLIST_OP_UPDATE_LIST = 20805,        // (const void *module information list)
};

extern "C" {
uint32_t MODULE_ABI module_companion_open(uint32_t kind, uint32_t flags,
                                          const uint16_t *module_dir, HostCallback callback,
                                          void **handle_out);
uint32_t MODULE_ABI module_companion_operation(uint32_t code, __builtin_ms_va_list args);
}
