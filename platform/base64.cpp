// Base64 encoder and strict decoder.
#include "platform/base64.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// All three markers are negative, so a single test for v >= 0 picks out real 6-bit values.
constexpr signed char kBlank = -1;
constexpr signed char kPad = -2;
constexpr signed char kBad = -3;

struct DecodeTable {
  signed char value[256];
  constexpr DecodeTable() : value() {
    // Everything starts as bad and the known characters then overwrite their entries, so bytes
    // above 127 stay bad.
    for (int i = 0; i < 256; ++i) value[i] = kBad;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    value[static_cast<unsigned char>('\t')] = kBlank;
    value[static_cast<unsigned char>('\n')] = kBlank;
    value[static_cast<unsigned char>('\r')] = kBlank;
    value[static_cast<unsigned char>(' ')] = kBlank;
    value[static_cast<unsigned char>('=')] = kPad;
  }
};

constexpr DecodeTable kDecode;

struct Decoded {
  size_t bytes;
  bool bad;
};

// One pass over the text; writes to out only when it is given (the caller
// has checked that the bytes fit).
Decoded decode(const unsigned char *src, size_t len, unsigned char *out) {
  Decoded d{0, false};
  uint32_t acc = 0;
  int held = 0;
  size_t i = 0;
  for (; i < len; ++i) {
    signed char v = kDecode.value[src[i]];
    if (v >= 0) {
      // Four characters fill 24 bits: "Zm9v" is 25, 38, 61, 47, which gives 0x666F6F, "foo". acc
      // is not cleared between groups; older bits are dropped by the casts to a byte.
      acc = (acc << 6) | static_cast<uint32_t>(v);
      if (++held == 4) {
        if (out) {
          out[d.bytes] = static_cast<unsigned char>(acc >> 16);
          out[d.bytes + 1] = static_cast<unsigned char>(acc >> 8);
          out[d.bytes + 2] = static_cast<unsigned char>(acc);
        }
        d.bytes += 3;
        held = 0;
      }
    } else if (v == kPad) {
      break;
    } else if (v == kBad) {
      // The character is skipped and decoding continues, so "Zm9*v" still yields "foo" with bad
      // set.
      d.bad = true;
    }
  }
  if (i == len) {
    // A group cut short without padding cannot be decoded reliably.
    if (held != 0) d.bad = true;
    return d;
  }
  int pads = 0;
  for (; i < len; ++i) {
    signed char v = kDecode.value[src[i]];
    if (v == kPad)
      ++pads;
    else if (v != kBlank)
      d.bad = true;
  }
  // Two held characters need two '=' and three need one. Fewer than two hold no whole byte.
  if (held < 2 || pads != 4 - held) d.bad = true;
  if (held >= 2) {
    // Two characters carry 12 bits, so the byte lies above 4 spare ones: "Zg" is 1632, and 1632 >>
    // 4 is 102, 'f'. Three carry 18 bits, hence the shifts by 10 and 2.
    if (out) out[d.bytes] = static_cast<unsigned char>(acc >> (held == 2 ? 4 : 10));
    if (held == 3 && out) out[d.bytes + 1] = static_cast<unsigned char>(acc >> 2);
    d.bytes += static_cast<size_t>(held - 1);
  }
  return d;
}

}  // namespace

int Base64Encode(const void *src, size_t len, char *dst, size_t dst_len, size_t *out_len) {
  if (!src || !out_len) return 0;
  // Rounds up without computing len + 2, which could wrap; the next check does the same for groups
  // * 4 + 2.
  size_t groups = len / 3 + (len % 3 != 0);
  if (groups > (SIZE_MAX - 2) / 4) {
    *out_len = SIZE_MAX;
    return 0;
  }
  size_t need = groups * 4 + 2;
  if (!dst || dst_len < need) {
    *out_len = need;
    return 0;
  }
  const unsigned char *in = static_cast<const unsigned char *>(src);
  char *out = dst;
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (size_t rest = len - i) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  *out = '\0';
  *out_len = static_cast<size_t>(out - dst) + 1;
  return 1;
}

int Base64Decode(const char *src, size_t len, void *dst, size_t dst_len, size_t *out_len) {
  if (!src || !out_len || (!dst && dst_len > 0)) return 0;
  if (len == SIZE_MAX) len = strlen(src);
  const unsigned char *in = reinterpret_cast<const unsigned char *>(src);
  // The first pass only counts, so a dst that is too small is refused before anything is written.
  Decoded d = decode(in, len, nullptr);
  if (d.bytes > dst_len) {
    *out_len = d.bytes;
    return 0;
  }
  if (d.bytes != 0) decode(in, len, static_cast<unsigned char *>(dst));
  *out_len = d.bytes;
  return d.bad ? 0 : 1;
}
