// The scanning engine's companion entries and the answers it gives so far:
// opening and closing handles of kind 2, its version and its module
// information. Every other operation is not supported yet (7000).
#pragma once

#include "modules/loader/companion.h"

enum : uint32_t {
  SCANNER_KIND = 2,
  SCANNER_OP_CLOSE = 3020,    // (handle)
  SCANNER_OP_VERSION = 3022,  // (handle, const u16 **version, u32 *build)
  SCANNER_OP_INFO = 3024,     // (any kind, const u16 **version, unused, u32 *build, u32 *date)
  SCANNER_BUILD = 1,
};

extern "C" {
uint32_t MODULE_ABI module_companion_open(uint32_t kind, uint32_t flags,
                                          const uint16_t *module_dir, HostCallback callback,
                                          void **handle_out);
uint32_t MODULE_ABI module_companion_operation(uint32_t code, __builtin_ms_va_list args);
}

// The version text the answers point to (UTF-16, terminated).
const uint16_t *scanner_version();
