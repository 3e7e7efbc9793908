// ssh-keygen output of any form through the fingerprint reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "syscon/sftp_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string output(reinterpret_cast<const char *>(data), size);
  std::string fingerprint;
  if (keygen_fingerprint(output.c_str(), &fingerprint) && fingerprint.size() > 255) __builtin_trap();
  return 0;
}
