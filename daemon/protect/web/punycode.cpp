// RFC 3492's Punycode over unsigned 32-bit arithmetic; decoding places the
// points in O(n log n) rather than shifting them in one by one.
#include "daemon/protect/web/punycode.h"

#include <vector>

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

// A decoded point and the position it went in at, counted among the points
// present at that moment.
struct Insertion {
  u32 point;
  u32 position;
  bool upper;
};

// The open places of an output of count points, in a Fenwick tree: the
// place with a given number of open places before it is found and taken in
// O(log count), so placing every point costs O(count log count) instead of
// shifting those after it.
class FreeSlots {
 public:
  explicit FreeSlots(u32 count) : tree_(size_t{count} + 1) {
    for (u32 at = 1; at <= count; ++at) tree_[at] = lowest_bit(at);
    while (top_ * 2 <= count) top_ *= 2;
  }
  // Takes the open place with rank open places before it -> its index.
  u32 Take(u32 rank) {
    u32 at = 0;
    u32 left = rank + 1;
    for (u32 step = top_; step > 0; step /= 2) {
      if (at + step < tree_.size() && tree_[at + step] < left) {
        at += step;
        left -= tree_[at];
      }
    }
    for (size_t node = size_t{at} + 1; node < tree_.size(); node += lowest_bit(node)) --tree_[node];
    return at;
  }

 private:
  template <class T>
  static T lowest_bit(T value) {
    return value & (~value + 1);
  }
  std::vector<u32> tree_;
  u32 top_ = 1;
};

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
  for (u32 j = 0; j < basic; ++j)
    if (!is_basic(static_cast<unsigned char>(input[j]))) return PUNYCODE_BAD_INPUT;
  // One pass reads every insertion (point, position among those present,
  // case); the final places are worked out afterwards.
  std::vector<Insertion> insertions;
  u32 out = basic;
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
    insertions.push_back({n, i, input[in - 1] >= 'A' && input[in - 1] <= 'Z'});
    ++i;
  }
  // The last insertion sits where it went in; without it, the one before
  // sits at its position among the places still open, and so on back; the
  // basic points fill the places left, in their order.
  FreeSlots open(out);
  std::vector<bool> taken(out, false);
  for (size_t k = insertions.size(); k-- > 0;) {
    const u32 slot = open.Take(insertions[k].position);
    taken[slot] = true;
    output[slot] = insertions[k].point;
    if (case_flags) case_flags[slot] = insertions[k].upper;
  }
  for (u32 slot = 0, j = 0; slot < out; ++slot) {
    if (taken[slot]) continue;
    const unsigned char c = static_cast<unsigned char>(input[j++]);
    output[slot] = c;
    if (case_flags) case_flags[slot] = c >= 'A' && c <= 'Z';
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
