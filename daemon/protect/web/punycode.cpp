// RFC 3492's Punycode over unsigned 32-bit arithmetic.
#include "daemon/protect/web/punycode.h"

namespace {

constexpr u32 kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr u32 kInitialBias = 72, kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr u32 kMaxInt = 0xFFFFFFFFu;

bool is_basic(u32 point) { return point < 0x80; }
bool is_delimiter(char c) { return c == kDelimiter; }

// The digit value of c, kBase when it is none.
u32 digit_of(char c) {
  if (c >= '0' && c <= '9') return static_cast<u32>(c - '0') + 26;
  if (c >= 'A' && c <= 'Z') return static_cast<u32>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<u32>(c - 'a');
  return kBase;
}

char digit_char(u32 d, bool upper) {
  // 0..25 are letters, 26..35 digits.
  if (d < 26) return static_cast<char>((upper ? 'A' : 'a') + d);
  return static_cast<char>('0' + d - 26);
}

char basic_case(u32 point, bool upper) {
  char c = static_cast<char>(point);
  if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return c;
}

u32 threshold(u32 k, u32 bias) {
  if (k <= bias) return kTmin;
  if (k >= bias + kTmax) return kTmax;
  return k - bias;
}

}  // namespace

u32 punycode_adapt(u32 delta, u32 points, bool first_time) {
  delta = first_time ? delta / kDamp : delta >> 1;
  delta += delta / points;
  u32 k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

int punycode_decode(u32 input_length, const char *input, u32 *output_length, u32 *output,
                    u8 *case_flags) {
  if (!output_length || (input_length && !input)) return PUNYCODE_BAD_INPUT;
  const u32 capacity = *output_length;
  if (capacity && !output) return PUNYCODE_BAD_INPUT;
  // The basic points are those before the last delimiter.
  u32 basic = 0;
  for (u32 j = 0; j < input_length; ++j)
    if (is_delimiter(input[j])) basic = j;
  if (basic > capacity) return PUNYCODE_BIG_OUTPUT;
  u32 out = 0;
  for (u32 j = 0; j < basic; ++j) {
    const unsigned char c = static_cast<unsigned char>(input[j]);
    if (!is_basic(c)) return PUNYCODE_BAD_INPUT;
    if (case_flags) case_flags[out] = c >= 'A' && c <= 'Z';
    output[out++] = c;
  }
  u32 n = kInitialN, i = 0, bias = kInitialBias;
  for (u32 in = basic > 0 ? basic + 1 : 0; in < input_length; ++out) {
    const u32 old_i = i;
    u32 w = 1;
    for (u32 k = kBase;; k += kBase) {
      if (in >= input_length) return PUNYCODE_BAD_INPUT;
      const u32 digit = digit_of(input[in++]);
      if (digit >= kBase) return PUNYCODE_BAD_INPUT;
      if (digit > (kMaxInt - i) / w) return PUNYCODE_OVERFLOW;
      i += digit * w;
      const u32 t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return PUNYCODE_OVERFLOW;
      w *= kBase - t;
    }
    bias = punycode_adapt(i - old_i, out + 1, old_i == 0);
    if (i / (out + 1) > kMaxInt - n) return PUNYCODE_OVERFLOW;
    n += i / (out + 1);
    i %= out + 1;
    if (out >= capacity) return PUNYCODE_BIG_OUTPUT;
    if (case_flags) {
      for (u32 m = out; m > i; --m) case_flags[m] = case_flags[m - 1];
      case_flags[i] = input[in - 1] >= 'A' && input[in - 1] <= 'Z';
    }
    for (u32 m = out; m > i; --m) output[m] = output[m - 1];
    output[i++] = n;
  }
  *output_length = out;
  return PUNYCODE_SUCCESS;
}

int punycode_encode(u32 input_length, const u32 *input, const u8 *case_flags,
                    u32 *output_length, char *output) {
  if (!output_length || (input_length && !input)) return PUNYCODE_BAD_INPUT;
  const u32 capacity = *output_length;
  if (capacity && !output) return PUNYCODE_BAD_INPUT;
  u32 out = 0;
  for (u32 j = 0; j < input_length; ++j) {
    if (!is_basic(input[j])) continue;
    if (out >= capacity) return PUNYCODE_BIG_OUTPUT;
    output[out++] = case_flags ? basic_case(input[j], case_flags[j] != 0)
                               : static_cast<char>(input[j]);
  }
  const u32 basic = out;
  u32 handled = basic;
  if (basic > 0) {
    if (out >= capacity) return PUNYCODE_BIG_OUTPUT;
    output[out++] = kDelimiter;
  }
  u32 n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input_length) {
    u32 m = kMaxInt;
    for (u32 j = 0; j < input_length; ++j)
      if (input[j] >= n && input[j] < m) m = input[j];
    if (m - n > (kMaxInt - delta) / (handled + 1)) return PUNYCODE_OVERFLOW;
    delta += (m - n) * (handled + 1);
    n = m;
    for (u32 j = 0; j < input_length; ++j) {
      if (input[j] < n && ++delta == 0) return PUNYCODE_OVERFLOW;
      if (input[j] != n) continue;
      u32 q = delta;
      for (u32 k = kBase;; k += kBase) {
        if (out >= capacity) return PUNYCODE_BIG_OUTPUT;
        const u32 t = threshold(k, bias);
        if (q < t) break;
        output[out++] = digit_char(t + (q - t) % (kBase - t), false);
        q = (q - t) / (kBase - t);
      }
      output[out++] = digit_char(q, case_flags && case_flags[j]);
      bias = punycode_adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  *output_length = out;
  return PUNYCODE_SUCCESS;
}
