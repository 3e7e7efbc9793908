// Decodes arbitrary text into rooms of several sizes: the decoder must stay
// inside its room, agree with its own size query, and give back the same
// bytes after re-encoding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  size_t need = 0;
  int ok = Base64Decode(text, size, nullptr, 0, &need);
  if (need > size) abort();
  if (ok && need != 0) abort();

  for (size_t room : {need, need / 2, need + 3}) {
    std::vector<unsigned char> out(room + 8, 0x5A);
    size_t got = 0;
    int result = Base64Decode(text, size, out.data(), room, &got);
    for (size_t i = room; i < out.size(); ++i)
      if (out[i] != 0x5A) abort();
    if (room < need) {
      if (result != 0 || got != need) abort();
      continue;
    }
    if (got != need) abort();
    if (!result) continue;
    size_t text_len = 0;
    Base64Encode(out.data(), got, nullptr, 0, &text_len);
    std::vector<char> again(text_len);
    size_t written = 0;
    if (Base64Encode(out.data(), got, again.data(), again.size(), &written) != 1) abort();
    std::vector<unsigned char> back(got + 1);
    size_t back_len = 0;
    if (Base64Decode(again.data(), SIZE_MAX, back.data(), back.size(), &back_len) != 1) abort();
    if (back_len != got || memcmp(back.data(), out.data(), got) != 0) abort();
  }
  return 0;
}
