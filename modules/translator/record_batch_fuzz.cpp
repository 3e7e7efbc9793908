// Arbitrary bytes as a batch of record images: the first bytes give up to
// four offsets, the rest is the batch; rendering never reads outside it.
#include <cstring>
#include <string>

#include "modules/translator/record_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 17) return 0;
  uint32_t offsets[5];
  memcpy(offsets, data, 16);
  offsets[4] = 0xFFFFFFFF;
  std::string text;
  const uint8_t *batch = data + 16;
  if (record_batch_named(batch, size - 16, offsets))
    record_batch_text(data[16] % 16, batch, size - 16, offsets, &text);
  return 0;
}
