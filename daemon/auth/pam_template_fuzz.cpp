// The template check over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "daemon/auth/pam_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pam_template_qualifies(reinterpret_cast<const char *>(data), size);
  return 0;
}
