// Arbitrary URLs through the host-label decoder: none, or a copy that keeps
// everything outside the host as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/protect/web/idn_host.h"
#include "daemon/protect/web/url_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string url(reinterpret_cast<const char *>(data), size);
  char *decoded = idn_host_decode(url.c_str());
  if (!decoded) return 0;
  const char *path = nullptr, *host = nullptr;
  url_split(url.c_str(), nullptr, nullptr, &host, &path, nullptr, nullptr);
  const size_t prefix = static_cast<size_t>(host - url.c_str());
  const size_t length = strlen(decoded);
  if (length < prefix || memcmp(decoded, url.c_str(), prefix) != 0) abort();
  if (path) {
    const size_t tail = strlen(path);
    if (length < tail || strcmp(decoded + length - tail, path) != 0) abort();
  }
  free(decoded);
  return 0;
}
