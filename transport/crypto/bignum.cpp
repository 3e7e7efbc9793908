// BigNum storage, values, comparison, addition and multiplication.
#include "transport/crypto/bignum.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Words start at zero, which the callers rely on. Asking for at least one word means a null result
// can only be a failed allocation.
u32 *alloc_words(u32 count) { return static_cast<u32 *>(calloc(count ? count : 1, sizeof(u32))); }

}  // namespace

// Takes ownership of words and frees the old array. Callers finish reading the old words before
// this call, since they are gone afterwards.
void BigNum::Adopt(u32 *words, u32 count) {
  free(words_);
  words_ = words;
  count_ = count;
}

// The new array is obtained first, so a failure leaves the old value in place.
bool BigNum::Allocate(u32 count) {
  u32 *words = alloc_words(count);
  if (!words) return false;
  Adopt(words, count);
  return true;
}

void BigNum::Free() { Adopt(nullptr, 0); }

bool BigNum::Resize(u32 count) {
  // An unchanged size keeps the present value; any other size yields zeros.
  if (count == count_ && words_) return true;
  if (count == 0) {
    Free();
    return true;
  }
  return Allocate(count);
}

bool BigNum::ResizeKeep(u32 count, bool keep_high) {
  if (count == 0) {
    Free();
    return true;
  }
  u32 *words = alloc_words(count);
  if (!words) return false;
  if (words_) {
    u32 keep = count < count_ ? count : count_;
    // Words are stored lowest first. Shrinking 4 words to 2 with keep_high copies words 2 and 3
    // into places 0 and 1; without it words 0 and 1 stay. Growing leaves the value unchanged and
    // adds zero words on top.
    u32 from = keep_high && count < count_ ? count_ - count : 0;
    memcpy(words, words_ + from, keep * sizeof(u32));
  }
  Adopt(words, count);
  return true;
}

bool BigNum::Assign(const BigNum &other) {
  if (this == &other) return true;
  if (!other.words_) {
    Free();
    return true;
  }
  u32 *words = alloc_words(other.count_);
  if (!words) return false;
  memcpy(words, other.words_, other.count_ * sizeof(u32));
  Adopt(words, other.count_);
  return true;
}

// Unlike Assign, this never allocates or changes the width, so both numbers must already have the
// same word count.
bool BigNum::CopyFrom(const BigNum &other) {
  if (count_ != other.count_ || !words_ || !other.words_) return false;
  if (this != &other) memcpy(words_, other.words_, count_ * sizeof(u32));
  return true;
}

bool BigNum::Swap(BigNum &other) {
  if (count_ != other.count_) return false;
  // The counts are equal, so exchanging the pointers is enough.
  std::swap(words_, other.words_);
  return true;
}

bool BigNum::SetZero() {
  if (!words_) return false;
  memset(words_, 0, count_ * sizeof(u32));
  return true;
}

bool BigNum::SetWord(u32 word) {
  if (!SetZero()) return false;
  words_[0] = word;
  return true;
}

bool BigNum::FromBytes(const u8 *bytes, size_t len) {
  if (!bytes || len == 0) return false;
  // Keeps the rounded-up word count within 32 bits.
  if (len > 0xFFFFFFFFull * 4 - 3) return false;
  // Grows when needed but never shrinks; a wider number keeps its width and gets zero high words.
  if (u64{count_} * 4 < len && !Resize(static_cast<u32>((len + 3) / 4))) return false;
  if (!SetZero()) return false;
  // Input is big-endian, so it is read from its end. Bytes 01 02 03 04 05 give word 0 = 0x02030405
  // and word 1 = 0x00000001.
  for (size_t i = 0; i < len; ++i) {
    u8 byte = bytes[len - 1 - i];
    words_[i / 4] |= u32{byte} << (8 * (i % 4));
  }
  return true;
}

bool BigNum::ToBytes(u8 *out, size_t size) const {
  // The size must match exactly, because leading zero bytes are written too.
  if (!out || !words_ || size != u64{count_} * 4) return false;
  for (u32 i = 0; i < count_; ++i) {
    u32 w = words_[count_ - 1 - i];
    out[4 * i] = static_cast<u8>(w >> 24);
    out[4 * i + 1] = static_cast<u8>(w >> 16);
    out[4 * i + 2] = static_cast<u8>(w >> 8);
    out[4 * i + 3] = static_cast<u8>(w);
  }
  return true;
}

// A number without storage counts as zero.
bool BigNum::IsZero() const {
  for (u32 i = 0; words_ && i < count_; ++i) {
    if (words_[i]) return false;
  }
  return true;
}

bool BigNum::Equals(const BigNum &other) const {
  if (!words_ || !other.words_ || count_ != other.count_) return false;
  return memcmp(words_, other.words_, count_ * sizeof(u32)) == 0;
}

int BigNum::Compare(const BigNum &other) const {
  // Different widths or missing storage also give -1, so a caller has to ensure equal widths
  // before reading it as "less".
  if (!words_ || !other.words_ || count_ != other.count_) return -1;
  for (u32 i = count_; i-- > 0;) {
    if (words_[i] != other.words_[i]) return words_[i] < other.words_[i] ? -1 : 1;
  }
  return 0;
}

// Returns the carry out of the top word, 0 or 1, or -1 if the widths differ. The sum wraps within
// the existing width.
int BigNum::Add(const BigNum &other) {
  if (!words_ || !other.words_ || count_ != other.count_) return -1;
  u64 carry = 0;
  for (u32 i = 0; i < count_; ++i) {
    carry += u64{words_[i]} + other.words_[i];
    words_[i] = static_cast<u32>(carry);
    carry >>= 32;
  }
  return static_cast<int>(carry);
}

int BigNum::Subtract(const BigNum &other) {
  if (!words_ || !other.words_ || count_ != other.count_) return -1;
  u32 borrow = 0;
  for (u32 i = 0; i < count_; ++i) {
    // A negative difference wraps in 64 bits and sets the top bit, which becomes the next borrow.
    // 0 - 1 stores 0xFFFFFFFF and borrows 1.
    u64 d = u64{words_[i]} - other.words_[i] - borrow;
    words_[i] = static_cast<u32>(d);
    borrow = static_cast<u32>(d >> 63);
  }
  return static_cast<int>(borrow);
}

namespace {

// out (count words, zeroed) += a * b truncated to count words; schoolbook,
// zero words of b skipped.
void multiply_into(u32 *out, u32 count, const u32 *a, const u32 *b, u32 n) {
  for (u32 i = 0; i < n && i < count; ++i) {
    if (!b[i]) continue;
    u64 carry = 0;
    // Drops the products that would land beyond the end of out.
    u32 limit = n < count - i ? n : count - i;
    for (u32 j = 0; j < limit; ++j) {
      // This cannot overflow: the largest product plus two full 32-bit words is exactly 2^64 - 1.
      carry += u64{a[j]} * b[i] + out[i + j];
      out[i + j] = static_cast<u32>(carry);
      carry >>= 32;
    }
    // Earlier rows end below this word, so it is still zero and the carry can be stored rather
    // than added.
    if (i + limit < count) out[i + limit] = static_cast<u32>(carry);
  }
}

}  // namespace

bool BigNum::Multiply(const BigNum &a, const BigNum &b) {
  // The count limit keeps 2 * n within 32 bits.
  if (!a.words_ || !b.words_ || a.count_ != b.count_ || a.count_ > 0x7FFFFFFF) return false;
  u32 n = a.count_;
  u32 *out = alloc_words(2 * n);
  if (!out) return false;
  multiply_into(out, 2 * n, a.words_, b.words_, n);
  // The product was built in its own array, so a or b may be this same object; adopting it earlier
  // would free an operand still in use.
  Adopt(out, 2 * n);
  return true;
}

// Keeps only the low n words, the product modulo 2^(32n), so the width stays that of the operands.
bool BigNum::MultiplyLow(const BigNum &a, const BigNum &b) {
  if (!a.words_ || !b.words_ || a.count_ != b.count_) return false;
  u32 n = a.count_;
  u32 *out = alloc_words(n);
  if (!out) return false;
  multiply_into(out, n, a.words_, b.words_, n);
  Adopt(out, n);
  return true;
}
