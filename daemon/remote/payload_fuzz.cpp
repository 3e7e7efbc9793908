// Received session payloads: every reader must stay inside the payload
// whatever its offsets, lengths and texts say.
#include <cstddef>
#include <cstdint>

#include "daemon/remote/payload.h"

// Takes a position and a length from the input's first bytes and runs the readers over that same
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8 || size > PAYLOAD_LIMIT) return 0;
  const u32 total = static_cast<u32>(size);
  // The remainder runs from 0 to total + 1, so positions at and just past the end come up too.
  const u32 pos = (data[0] | data[1] << 8 | data[2] << 16) % (total + 2);
  const u32 length = data[3] | data[4] << 8;
  char text[64];
  u16 wide[64];
  u8 copy[256];
  int found;
  PayloadTextLength(data, pos, total, &found);
  PayloadWideTextLength(data, pos, total, &found);
  PayloadReadText(data, pos, total, text, sizeof text);
  PayloadReadWideText(data, pos, total, wide, 64);
  PayloadReadWideAsText(data, pos, total, text, sizeof text);
  PayloadReadTextAsWide(data, pos, total, wide, 64);
  PayloadCopyBounded(data, pos, length, total, copy, sizeof copy);
  // PayloadCopy has no destination size, so the caller must check it.
  if (length <= sizeof copy) PayloadCopy(data, pos, length, total, copy);
  return 0;
}
