// The quarantine directory under the install's cache directory.
#include "daemon/quarantine/quarantine_dir.h"

#include "platform/install_paths.h"
#include "platform/strformat.h"

char *get_quarantine_dir(char *buffer, size_t size) {
  const install_dirs *dirs = install_dirs_get(1, nullptr);
  if (!dirs) {
    // A buffer of size 0 has no room even for the terminator. quarantine_remove_leftovers_in takes
    // the empty text as nothing to sweep.
    if (size) buffer[0] = '\0';
    return buffer;
  }
  StrPrintf(buffer, size, "%s/quarantine/", dirs->slot[INSTALL_DIR_ECACHE]);
  return buffer;
}
