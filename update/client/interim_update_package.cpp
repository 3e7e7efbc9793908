// Interim package check: no package is read, so none counts as signed.
#include "update/client/update_package.h"

int update_package_unpack(const char *, const char *, char *header_out, size_t header_out_size,
                          int) {
  if (header_out && header_out_size > 0) header_out[0] = '\0';
  return 4353;
}
