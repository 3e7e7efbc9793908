// The sbin-program and variable-library path builders.
#include "daemon/protect/component_paths.h"

#include <cstddef>

#include "platform/install_paths.h"
#include "platform/strformat.h"

// Joins a slot of the install-directory record and a component name in the caller's buffer; the
// slash is added unconditionally, so a slot already ending in one yields two.
const char *sbin_program_path(const char *name, char *buf, int size) {
  StrPrintf(buf, static_cast<size_t>(size), "%s/%s%s", ug_install_dirs->slot[INSTALL_DIR_SBIN],
            "trov_", name);
  return buf;
}

const char *var_lib_file_path(const char *name, char *buf, int size) {
  StrPrintf(buf, static_cast<size_t>(size), "%s/%s", ug_install_dirs->slot[INSTALL_DIR_EBASE],
            name);
  return buf;
}
