// Division and the modular operations of the fixed-width kit: long division
// one quotient word per step, modular product, exponentiation and inverse.
#include <cstring>

#include "update/catalogue/bn1024.h"

namespace {

int top_word(const bn1024 *a) { return bn_byte_length(a) / 4 - 1; }

}  // namespace

bool bn_divmod_wide(bn1024 *quotient, bn1024 *remainder, const bn2048 *dividend,
                    const bn1024 *divisor) {
  int t = top_word(divisor);
  if (t < 0) return false;
  bn1024 high;
  memcpy(high.w, dividend->w + BN_WORDS, sizeof high.w);
  if (bn_compare(&high, divisor) >= 0) return false;

  // d: the divisor's top 32 bits once shifted left by c so its top bit is set.
  bn_word d = divisor->w[t];
  int c = bn_normalise(&d, t > 0 ? divisor->w[t - 1] : 0);
  bn_word extended[BN_WORDS + 1];
  memcpy(extended, divisor->w, sizeof divisor->w);
  extended[BN_WORDS] = 0;

  bn2048 work = *dividend;
  bn1024 q;
  bn_word row[BN_WORDS + 1];
  for (int j = BN_WORDS - 1; j >= 0; j--) {
    // The window work[j .. j + 32] stays below divisor * 2^32, so its words
    // t + 1 and t (and t - 1 for the bits shifted in) give an estimate that
    // is never low and, with d normalised, at most two above.
    bn_word *window = work.w + j;
    unsigned __int128 top = static_cast<unsigned __int128>(window[t + 1]) << 64 |
                            static_cast<unsigned __int128>(window[t]) << 32 |
                            (t > 0 ? window[t - 1] : 0);
    u64 estimate = static_cast<u64>((top << c) >> 32) / d;
    bn_word digit = estimate > 0xffffffffu ? 0xffffffffu : static_cast<bn_word>(estimate);
    if (digit != 0) {
      bn_mul_word(divisor, digit, row);
      bool negative = bn_sub_words(window, row, BN_WORDS + 1) != 0;
      while (negative) {
        digit--;
        negative = bn_add_words(window, extended, BN_WORDS + 1) == 0;
      }
    }
    q.w[j] = digit;
  }
  if (quotient) *quotient = q;
  if (remainder) memcpy(remainder->w, work.w, sizeof remainder->w);
  return true;
}

bool bn_divmod(bn1024 *quotient, bn1024 *remainder, const bn1024 *a, const bn1024 *divisor) {
  bn2048 wide;
  bn_widen(&wide, a);
  return bn_divmod_wide(quotient, remainder, &wide, divisor);
}

bool bn_mod_mul(bn1024 *out, const bn1024 *a, const bn1024 *b, const bn1024 *m) {
  bn2048 product;
  bn_mul(&product, a, b);
  return bn_divmod_wide(nullptr, out, &product, m);
}

bool bn_mod_exp(bn1024 *out, const bn1024 *base, const bn1024 *exponent, const bn1024 *m) {
  // The base is reduced first: an unreduced square could overflow the
  // 32-word quotient of a small modulus.
  bn1024 b, result, one;
  bn_set_word(&one, 1);
  if (!bn_divmod(nullptr, &b, base, m) || !bn_divmod(nullptr, &result, &one, m)) return false;
  int t = top_word(exponent);
  for (int i = 0; i <= t; i++) {
    bn_word bits = exponent->w[i];
    for (int bit = 0; bit < 32; bit++, bits >>= 1) {
      if (bits & 1) bn_mod_mul(&result, &result, &b, m);
      bn_mod_mul(&b, &b, &b, m);
    }
  }
  *out = result;
  return true;
}

bool bn_mod_inverse(bn1024 *out, const bn1024 *a, const bn1024 *m) {
  // Extended Euclid keeping only a's coefficients, as residues mod m: the
  // signed form needs a sign bit that a full 1024-bit modulus leaves no
  // room for. Invariant: x0 * a = r0 and x1 * a = r1 (mod m).
  bn1024 one, x0, x1, r0 = *a, r1 = *m, quotient, rest, product;
  bn_set_word(&one, 1);
  if (!bn_divmod(nullptr, &x0, &one, m)) return false;
  bn_set_word(&x1, 0);
  while (!bn_is_zero(&r1)) {
    bn_divmod(&quotient, &rest, &r0, &r1);
    bn_mod_mul(&product, &quotient, &x1, m);
    if (bn_sub(&x0, &product)) bn_add(&x0, m);
    r0 = rest;
    bn_swap(&x0, &x1);
    bn_swap(&r0, &r1);
  }
  if (!bn_equal(&r0, &one)) return false;
  *out = x0;
  return true;
}
