// The word-level blocks of the fixed-width kit: loading, addition and
// subtraction with carries, schoolbook products and comparisons.
#include "update/catalogue/bn1024.h"

#include <cstring>

// Implements fixed-width unsigned arithmetic on arrays of 32-bit words, least significant word
// first. Numbers enter as big-endian bytes, are combined through 64-bit intermediates that hold
// each word's carry, and leave overflow to the caller as a returned carry or borrow. Products
// build on the single-word multiply and the word-array addition.
void bn_from_bytes(bn1024 *out, const u8 *bytes, int length) {
  memset(out, 0, sizeof *out);
  if (length <= 0) return;
  if (length > BN_BYTES) length = BN_BYTES;
  for (int i = 0; i < length; i++) {
    int bit = (length - 1 - i) * 8;
    out->w[bit / 32] |= static_cast<bn_word>(bytes[i]) << (bit % 32);
  }
}

bn_word bn_add_words(bn_word *a, const bn_word *b, int n) {
  u64 carry = 0;
  for (int i = 0; i < n; i++) {
    carry += static_cast<u64>(a[i]) + b[i];
    a[i] = static_cast<bn_word>(carry);
    carry >>= 32;
  }
  return static_cast<bn_word>(carry);
}

bn_word bn_sub_words(bn_word *a, const bn_word *b, int n) {
  bn_word borrow = 0;
  for (int i = 0; i < n; i++) {
    // A negative result wraps in 64 bits, so its top bit is the next borrow: 0 - 1 stores
    // 0xFFFFFFFF and borrows 1.
    u64 difference = static_cast<u64>(a[i]) - b[i] - borrow;
    a[i] = static_cast<bn_word>(difference);
    borrow = static_cast<bn_word>(difference >> 63);
  }
  return borrow;
}

bn_word bn_add(bn1024 *a, const bn1024 *b) { return bn_add_words(a->w, b->w, BN_WORDS); }

bn_word bn_sub(bn1024 *a, const bn1024 *b) { return bn_sub_words(a->w, b->w, BN_WORDS); }

void bn_mul_word(const bn1024 *a, bn_word w, bn_word out[BN_WORDS + 1]) {
  u64 carry = 0;
  for (int i = 0; i < BN_WORDS; i++) {
    // Cannot overflow: the largest product plus the largest carry is (2^32 - 1) * 2^32.
    carry += static_cast<u64>(a->w[i]) * w;
    out[i] = static_cast<bn_word>(carry);
    carry >>= 32;
  }
  out[BN_WORDS] = static_cast<bn_word>(carry);
}

// out is cleared before the inputs are read, so it must not overlap either of them.
void bn_mul(bn2048 *out, const bn1024 *a, const bn1024 *b) {
  memset(out, 0, sizeof *out);
  bn_word row[BN_WORDS + 1];
  for (int i = 0; i < BN_WORDS; i++) {
    if (b->w[i] == 0) continue;
    bn_mul_word(a, b->w[i], row);
    // The sum so far is a * (b mod 2^(32 * (i + 1))), below 2^(32 * (i + 33)),
    // so this addition never carries out of word i + 32.
    bn_add_words(out->w + i, row, BN_WORDS + 1);
  }
}

// Keeps the product modulo the width of bn1024. The full product goes to a local first, so out may
// be a or b.
void bn_mul_low(bn1024 *out, const bn1024 *a, const bn1024 *b) {
  bn2048 product;
  bn_mul(&product, a, b);
  memcpy(out->w, product.w, sizeof out->w);
}

int bn_compare(const bn1024 *a, const bn1024 *b) {
  for (int i = BN_WORDS - 1; i >= 0; i--) {
    if (a->w[i] != b->w[i]) return a->w[i] < b->w[i] ? -1 : 1;
  }
  return 0;
}

int bn_equal(const bn1024 *a, const bn1024 *b) { return bn_compare(a, b) == 0; }

int bn_is_zero(const bn1024 *a) { return bn_byte_length(a) == 0; }

void bn_set_word(bn1024 *out, bn_word w) {
  memset(out, 0, sizeof *out);
  out->w[0] = w;
}

void bn_copy(bn1024 *out, const bn1024 *a) { memmove(out, a, sizeof *out); }

void bn_swap(bn1024 *a, bn1024 *b) {
  bn1024 t = *a;
  *a = *b;
  *b = t;
}

void bn_widen(bn2048 *out, const bn1024 *a) {
  memset(out, 0, sizeof *out);
  memcpy(out->w, a->w, sizeof a->w);
}

// Rounded up to whole words: the value 1 gives 4, and zero gives 0.
int bn_byte_length(const bn1024 *a) {
  for (int i = BN_WORDS - 1; i >= 0; i--) {
    if (a->w[i] != 0) return 4 * (i + 1);
  }
  return 0;
}

// src and dst must not overlap, since early writes would destroy bytes still to be read.
void bn_reverse_bytes(const u8 *src, int n, u8 *dst) {
  for (int i = 0; i < n; i++) dst[i] = src[n - 1 - i];
}

// Shifts the pair left until the top bit of high is set and returns the distance; low itself is
// not updated for the caller. At least one word must be non-zero, or the loop never ends. With
// high 1 and low 0x80000000 it returns 31 and high becomes 0xC0000000.
int bn_normalise(bn_word *high, bn_word low) {
  int shift = 0;
  bn_word h = *high;
  while (!(h & 0x80000000u)) {
    h = h << 1 | low >> 31;
    low <<= 1;
    shift++;
  }
  *high = h;
  return shift;
}
