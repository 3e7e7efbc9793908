// Arbitrary bytes through both body decoders in place, split into two
// chunks at a point taken from the first byte, as the parser delivers them.
#include <cstring>
#include <vector>

#include "daemon/protect/mail/antispam/body_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size == 0) return 0;
  size_t split = 1 + data[0] % size;
  const size_t headroom = 3;
  AsQpState qp = {};
  AsBase64State base64 = {};
  const size_t pieces[2][2] = {{1, split}, {split, size}};
  for (int i = 0; i < 2; i++) {
    size_t length = pieces[i][1] - pieces[i][0];
    std::vector<u8> chunk(headroom + length);
    memcpy(chunk.data() + headroom, data + pieces[i][0], length);
    std::vector<u8> copy = chunk;
    DecoderStart(&qp, chunk.data() + headroom, i == 0);
    QpDecode(&qp, chunk.data() + headroom, chunk.data() + chunk.size());
    if (qp.out > chunk.data() + chunk.size()) __builtin_trap();
    DecoderStart(&base64, copy.data(), i == 0);
    Base64Decode(&base64, copy.data() + headroom, copy.data() + copy.size());
    if (i == 1) Base64Flush(&base64);
    if (base64.out > copy.data() + copy.size()) __builtin_trap();
  }
  return 0;
}
