// The kernel file-access device registration where no device library
// exists: every registration finds no device.
#include "daemon/onaccess/dazuko.h"

#include <cerrno>

int dazuko_register(const char *, const char *, DazukoRegistration **registration) {
  *registration = nullptr;
  errno = ENODEV;
  return -1;
}

int dazuko_unregister(DazukoRegistration *registration) {
  if (registration) return 0;
  errno = EINVAL;
  return -1;
}
