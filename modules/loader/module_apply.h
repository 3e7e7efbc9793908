// Applying a package to its base (operation 3011): a stand-in package
// payload is itself the new module file, usable only on the base it names.
#pragma once

#include <stdint.h>

#include "modules/loader/loader.h"

enum {
  MODULE_APPLY_COPY_BYTES = 4096,
};

// 3011: (base path, payload path, output path, flags). Both files must be
// stand-in module files and the payload's base build the base's build; the
// payload is then written to the output path (created or emptied) -> 0.
// 6001 for another base, 6002 when a file cannot be read or written (a
// partly written output is deleted), 7010 for missing paths. The flags (16
// for an intermediate step of a chain) change nothing here.
uint32_t module_apply(LoaderState *state, const uint16_t *base, const uint16_t *payload,
                      const uint16_t *output, uint32_t flags);
