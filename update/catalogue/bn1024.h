// A fixed-width big-number kit for DSA-1024 signature checks: unsigned
// 1024-bit numbers as 32 words of 32 bits, least significant word first,
// with 64-word forms for products and dividends. Everything lives on the
// stack; nothing allocates. The arithmetic is variable-time, which is fine
// for work on public values only.
#pragma once

#include "platform/types.h"

using bn_word = u32;

constexpr int BN_WORDS = 32;
constexpr int BN_WIDE_WORDS = 2 * BN_WORDS;
constexpr int BN_BYTES = BN_WORDS * 4;

struct bn1024 {
  bn_word w[BN_WORDS];
};

// Products and dividends.
struct bn2048 {
  bn_word w[BN_WIDE_WORDS];
};

// Loads a big-endian byte string; a string longer than 128 bytes keeps its
// first 128, length 0 or negative gives 0.
void bn_from_bytes(bn1024 *out, const u8 *bytes, int length);

// a += b (a -= b) over n words; returns the carry (borrow) out, 0 or 1.
bn_word bn_add_words(bn_word *a, const bn_word *b, int n);
bn_word bn_sub_words(bn_word *a, const bn_word *b, int n);
bn_word bn_add(bn1024 *a, const bn1024 *b);
bn_word bn_sub(bn1024 *a, const bn1024 *b);

// out[0..32] = a * w.
void bn_mul_word(const bn1024 *a, bn_word w, bn_word out[BN_WORDS + 1]);
// out = a * b, all 64 words.
void bn_mul(bn2048 *out, const bn1024 *a, const bn1024 *b);
// out = the low 32 words of a * b.
void bn_mul_low(bn1024 *out, const bn1024 *a, const bn1024 *b);

// Long division of a 64-word dividend by divisor. Fails, leaving the outputs
// untouched, for a zero divisor or a quotient wider than 32 words (the
// dividend's high half not below the divisor). Either output may be null.
bool bn_divmod_wide(bn1024 *quotient, bn1024 *remainder, const bn2048 *dividend,
                    const bn1024 *divisor);
// The same with a widened to 64 words; fails only for a zero divisor.
bool bn_divmod(bn1024 *quotient, bn1024 *remainder, const bn1024 *a, const bn1024 *divisor);

// out = a * b mod m. Fails for a zero m or a product at or above m * 2^1024
// (never when a or b is below m).
bool bn_mod_mul(bn1024 *out, const bn1024 *a, const bn1024 *b, const bn1024 *m);
// out = base ^ exponent mod m; fails for a zero m.
bool bn_mod_exp(bn1024 *out, const bn1024 *base, const bn1024 *exponent, const bn1024 *m);
// out = a^-1 mod m, in [0, m). Fails when there is none: m zero or
// gcd(a, m) not 1.
bool bn_mod_inverse(bn1024 *out, const bn1024 *a, const bn1024 *m);

// -1, 0 or 1 by unsigned comparison.
int bn_compare(const bn1024 *a, const bn1024 *b);
int bn_equal(const bn1024 *a, const bn1024 *b);
int bn_is_zero(const bn1024 *a);

void bn_set_word(bn1024 *out, bn_word w);
void bn_copy(bn1024 *out, const bn1024 *a);
void bn_swap(bn1024 *a, bn1024 *b);
// Zero-extends a to 64 words.
void bn_widen(bn2048 *out, const bn1024 *a);

// 4 * the number of words up to the highest non-zero one; 0 for zero.
int bn_byte_length(const bn1024 *a);
// dst[i] = src[n - 1 - i]; src and dst must not overlap.
void bn_reverse_bytes(const u8 *src, int n, u8 *dst);
// Shifts the non-zero pair (high, low) left until the top bit of high is
// set; stores the new high and returns the shift count.
int bn_normalise(bn_word *high, bn_word low);
