// Arbitrary texts normalised in place: the length answered is the text's
// and never more than before, also when the result is normalised again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/protect/web/url_normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const size_t before = strlen(text.data());
  const size_t after = url_normalize(text.data());
  if (after != strlen(text.data()) || after > before) abort();
  if (url_normalize(text.data()) > after) abort();
  return 0;
}
