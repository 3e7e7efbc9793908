// Punycode decoding of arbitrary labels, and encoding what decoded back to
// the same points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "daemon/protect/web/punycode.h"

// Input that decodes to at most 256 points must encode again and decode to the same points; a
// failure on the way aborts, while input that does not decode is passed over. Points are compared,
// not text, because digits of either case decode alike and the encoder writes lower case here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  std::vector<u32> points(256);
  u32 length = static_cast<u32>(points.size());
  if (punycode_decode(static_cast<u32>(size), reinterpret_cast<const char *>(data), &length,
                      points.data(), nullptr) != PUNYCODE_SUCCESS)
    return 0;
  // This leaves 16 characters for each of the 256 possible points.
  std::vector<char> text(4096);
  u32 text_length = static_cast<u32>(text.size());
  if (punycode_encode(length, points.data(), nullptr, &text_length, text.data()) != 0) abort();
  std::vector<u32> again(256);
  u32 again_length = static_cast<u32>(again.size());
  if (punycode_decode(text_length, text.data(), &again_length, again.data(), nullptr) != 0 ||
      again_length != length)
    abort();
  for (u32 i = 0; i < length; ++i)
    if (again[i] != points[i]) abort();
  return 0;
}
