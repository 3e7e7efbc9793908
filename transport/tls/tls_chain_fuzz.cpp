// Feeds arbitrary chain blobs to the chain check: entry lengths that pass
// the end, truncated and junk certificates.
#include <cstdint>
#include <cstdlib>

#include "transport/tls/tls.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (tls_library_acquire() != TLS_OK) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  u32 trust = 0;
  tls_verify_chain(data, size, &trust);
  return 0;
}
