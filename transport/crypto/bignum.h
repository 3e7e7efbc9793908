// BigNum: unsigned multi-word integers (32-bit words, least significant
// first) with the modular arithmetic of RSA and DSA verification. Operands
// of an operation share one word count n; differing counts, missing words
// and zero divisors or moduli fail (false) instead of extending numbers.
// Results may alias operands.
#pragma once

#include <cstddef>

#include "platform/types.h"

class BigNum {
 public:
  BigNum() = default;
  BigNum(const BigNum &) = delete;
  BigNum &operator=(const BigNum &) = delete;
  ~BigNum() { Free(); }

  const u32 *GetWords() const { return words_; }
  u32 GetCount() const { return count_; }

  // --- storage ---
  bool Allocate(u32 count);  // new zeroed storage of count words
  void Free();
  // Exactly count words; reallocated (zeroed) only when the count differs.
  bool Resize(u32 count);
  bool ResizeForBits(u32 bits) { return Resize((bits + 31) / 32); }
  // Keeps the value's words: growing zero-fills the new high words,
  // shrinking keeps the low words, or with keep_high the high ones.
  bool ResizeKeep(u32 count, bool keep_high);
  bool Assign(const BigNum &other);    // a copy with other's count
  bool CopyFrom(const BigNum &other);  // equal counts only
  bool Swap(BigNum &other);            // equal counts only

  // --- values ---
  bool SetZero();
  bool SetWord(u32 word);
  // Big-endian bytes from the lowest byte up, high bytes zero; the storage
  // grows to (len + 3) / 4 words when it is too small, never shrinks.
  bool FromBytes(const u8 *bytes, size_t len);
  // The value as 4 * count big-endian bytes (leading zeros kept).
  bool ToBytes(u8 *out, size_t size) const;
  bool IsZero() const;
  bool Equals(const BigNum &other) const;
  // -1, 0 or 1 by value; -1 whenever the counts differ or words are missing.
  int Compare(const BigNum &other) const;

  // --- arithmetic ---
  // In place modulo 2^(32n) -> carry or borrow (0/1), -1 for differing counts.
  int Add(const BigNum &other);
  int Subtract(const BigNum &other);
  bool Multiply(const BigNum &a, const BigNum &b);     // this (2n words) = a * b
  bool MultiplyLow(const BigNum &a, const BigNum &b);  // this (n) = a * b mod 2^(32n)
  // Quotient (low n words) into this, remainder into remainder, of a
  // 2n-word dividend by an n-word divisor.
  bool Divide(BigNum &remainder, const BigNum &dividend, const BigNum &divisor);
  // The same for an n-word dividend.
  bool DivideSame(BigNum &remainder, const BigNum &dividend, const BigNum &divisor);
  bool ModMul(const BigNum &a, const BigNum &b, const BigNum &m);
  bool ModExp(const BigNum &base, const BigNum &exp, const BigNum &m);
  // a^-1 mod m by extended Euclid (no coprimality check).
  bool ModInverse(const BigNum &a, const BigNum &m);

 private:
  // Replaces the storage with words (malloc'ed, count words).
  void Adopt(u32 *words, u32 count);
  // ModExp for an odd modulus and an exponent whose highest non-zero word
  // is top - 1.
  bool ModExpOdd(const BigNum &base, const BigNum &exp, u32 top, const BigNum &m);

  u32 *words_ = nullptr;
  u32 count_ = 0;
};
