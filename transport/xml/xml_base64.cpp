// Line-broken Base64 and Base64 of UTF-16 text, built on the one coder.
#include "transport/xml/xml_base64.h"

#include <cstdint>

#include "platform/base64.h"
#include "transport/xml/xml_internal.h"

namespace {

// Adapts the plain Base64 coder to line-broken output and 16-bit input. Encoding runs it once per
// 57-byte slice, which is 19 whole groups, so padding can occur only on the last line; decoding
// narrows the text first.
constexpr size_t kLineBytes = 57;  // 76 characters

}  // namespace

int Base64EncodeLines(const void *src, size_t len, char *dst, size_t dst_len, size_t *out_len) {
  if (!src || !out_len) return 0;
  const size_t groups = len / 3 + (len % 3 != 0);
  const size_t lines = len / kLineBytes + (len % kLineBytes != 0);
  // There are never more lines than groups, so the size below is at most 6 * groups + 3 and cannot
  // overflow.
  if (groups > (SIZE_MAX - 3) / 6) {
    *out_len = SIZE_MAX;
    return 0;
  }
  const size_t need = 4 * groups + 2 * lines + 3;
  if (!dst || dst_len < need) {
    *out_len = need;
    return 0;
  }
  const u8 *in = static_cast<const u8 *>(src);
  size_t at = 0;
  for (size_t done = 0; done < len; done += kLineBytes) {
    const size_t n = len - done < kLineBytes ? len - done : kLineBytes;
    size_t written;
    Base64Encode(in + done, n, dst + at, dst_len - at, &written);
    // The count includes the terminator, which the CR then overwrites.
    at += written - 1;
    dst[at++] = '\r';
    dst[at++] = '\n';
  }
  dst[at] = 0;
  *out_len = at + 1;
  return 1;
}

int Base64DecodeUtf16(const u16 *src, size_t len, void *dst, size_t dst_len, size_t *out_len) {
  if (!src || !out_len) return 0;
  if (len == SIZE_MAX) {
    len = 0;
    while (src[len]) ++len;
  }
  // Short text stays off the heap.
  XmlScratch<char, 1024> text;
  if (!text.Reserve(len + 1)) return 0;
  for (size_t i = 0; i < len; ++i) {
    if (src[i] > 0xFF) {
      *out_len = 0;
      return 0;
    }
    text.data()[i] = static_cast<char>(src[i]);
  }
  text.data()[len] = 0;
  return Base64Decode(text.data(), len, dst, dst_len, out_len);
}
