// BigNum division and modular arithmetic: long division in base 2^32
// (Knuth's algorithm D), modular multiplication, exponentiation (by
// Montgomery multiplication in 64-bit words for odd moduli, the RSA and DSA
// case) and the inverse by extended Euclid.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "transport/crypto/bignum.h"

namespace {

constexpr u64 kBase = u64{1} << 32;

// q (m - n + 1 words) and r (n words) of u (m words) by v (n words, top
// word non-zero), m >= n >= 1. false without memory.
bool divide_words(const u32 *u, u32 m, const u32 *v, u32 n, u32 *q, u32 *r) {
  if (n == 1) {
    u64 k = 0;
    for (u32 j = m; j-- > 0;) {
      u64 cur = k << 32 | u[j];
      q[j] = static_cast<u32>(cur / v[0]);
      k = cur % v[0];
    }
    r[0] = static_cast<u32>(k);
    return true;
  }
  u32 *un = static_cast<u32 *>(malloc((m + 1 + n) * sizeof(u32)));
  if (!un) return false;
  u32 *vn = un + m + 1;
  // Normalise so that the divisor's top bit is set.
  int s = __builtin_clz(v[n - 1]);
  for (u32 i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | static_cast<u32>(u64{v[i - 1]} >> (32 - s));
  vn[0] = v[0] << s;
  un[m] = static_cast<u32>(u64{u[m - 1]} >> (32 - s));
  for (u32 i = m - 1; i > 0; --i) un[i] = (u[i] << s) | static_cast<u32>(u64{u[i - 1]} >> (32 - s));
  un[0] = u[0] << s;

  for (u32 j = m - n + 1; j-- > 0;) {
    // Estimate the quotient word from the two top words, then correct it.
    u64 num = u64{un[j + n]} << 32 | un[j + n - 1];
    u64 qhat = num / vn[n - 1];
    u64 rhat = num % vn[n - 1];
    while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }
    // Multiply and subtract.
    u64 borrow = 0;
    for (u32 i = 0; i < n; ++i) {
      u64 p = qhat * vn[i] + borrow;
      u32 low = static_cast<u32>(p);
      u32 x = un[i + j];
      un[i + j] = x - low;
      borrow = (p >> 32) + (x < low);
    }
    bool negative = un[j + n] < borrow;
    un[j + n] = static_cast<u32>(un[j + n] - borrow);
    q[j] = static_cast<u32>(qhat);
    if (negative) {
      // The estimate was one too large: add the divisor back.
      --q[j];
      u64 carry = 0;
      for (u32 i = 0; i < n; ++i) {
        carry += u64{un[i + j]} + vn[i];
        un[i + j] = static_cast<u32>(carry);
        carry >>= 32;
      }
      un[j + n] = static_cast<u32>(un[j + n] + carry);
    }
  }
  for (u32 i = 0; i + 1 < n; ++i) {
    r[i] = (un[i] >> s) | static_cast<u32>(u64{un[i + 1]} << (32 - s));
  }
  r[n - 1] = un[n - 1] >> s;
  free(un);
  return true;
}

// Quotient (low count words) and remainder (count words) of u (m words) by
// v (count words). false for a zero divisor or without memory.
bool divide(const u32 *u, u32 m, const u32 *v, u32 count, u32 **quotient, u32 **remainder) {
  u32 n = count;
  while (n > 0 && v[n - 1] == 0) --n;
  if (n == 0) return false;
  u32 *q = static_cast<u32 *>(calloc(m + 1, sizeof(u32)));
  u32 *r = static_cast<u32 *>(calloc(count, sizeof(u32)));
  bool ok = q && r;
  if (ok && m < n) {
    memcpy(r, u, m * sizeof(u32));
  } else if (ok) {
    ok = divide_words(u, m, v, n, q, r);
  }
  if (!ok) {
    free(q);
    free(r);
    return false;
  }
  *quotient = q;
  *remainder = r;
  return true;
}

using u128 = unsigned __int128;

// Arithmetic modulo an odd m in Montgomery form, R = 2^(64 * limbs).
class Montgomery {
 public:
  // m: count words, odd.
  Montgomery(const u32 *m, u32 count)
      : words_(count), limbs_((count + 1) / 2), m_(Limbs(m, count)), t_(limbs_ + 2) {
    u64 inverse = m_[0];  // correct to 3 bits for odd m; each step doubles that
    for (int i = 0; i < 5; ++i) inverse *= 2 - m_[0] * inverse;
    m_negated_inverse_ = 0 - inverse;
  }

  // x R mod m of x (count words) -> limbs; false without memory.
  bool ToForm(const u32 *x, std::vector<u64> *out) const {
    // x shifted up by R, in 32-bit words, reduced by long division.
    std::vector<u32> shifted(2 * limbs_ + words_, 0);
    memcpy(shifted.data() + 2 * limbs_, x, words_ * sizeof(u32));
    std::vector<u32> m32(words_);
    for (u32 i = 0; i < words_; ++i) m32[i] = static_cast<u32>(m_[i / 2] >> (32 * (i % 2)));
    u32 *q, *r;
    if (!divide(shifted.data(), static_cast<u32>(shifted.size()), m32.data(), words_, &q, &r)) {
      return false;
    }
    *out = Limbs(r, words_);
    free(q);
    free(r);
    return true;
  }

  // R mod m, the form of 1.
  bool One(std::vector<u64> *out) const {
    std::vector<u32> one(words_, 0);
    one[0] = 1;
    return ToForm(one.data(), out);
  }

  // out = a b / R mod m, for a and b below m; out may alias either.
  void Multiply(const std::vector<u64> &a, const std::vector<u64> &b, std::vector<u64> *out) {
    const size_t n = limbs_;
    u64 *t = t_.data();
    std::fill(t_.begin(), t_.end(), 0);
    for (size_t i = 0; i < n; ++i) {
      u64 carry = 0;
      for (size_t j = 0; j < n; ++j) {
        const u128 sum = static_cast<u128>(a[j]) * b[i] + t[j] + carry;
        t[j] = static_cast<u64>(sum);
        carry = static_cast<u64>(sum >> 64);
      }
      u128 sum = static_cast<u128>(t[n]) + carry;
      t[n] = static_cast<u64>(sum);
      t[n + 1] = static_cast<u64>(sum >> 64);
      // Adds the multiple of m that clears the lowest limb, then drops it.
      const u64 factor = t[0] * m_negated_inverse_;
      sum = static_cast<u128>(factor) * m_[0] + t[0];
      carry = static_cast<u64>(sum >> 64);
      for (size_t j = 1; j < n; ++j) {
        sum = static_cast<u128>(factor) * m_[j] + t[j] + carry;
        t[j - 1] = static_cast<u64>(sum);
        carry = static_cast<u64>(sum >> 64);
      }
      sum = static_cast<u128>(t[n]) + carry;
      t[n - 1] = static_cast<u64>(sum);
      t[n] = t[n + 1] + static_cast<u64>(sum >> 64);
    }
    // t < 2m: one subtraction at most.
    if (t[n] != 0 || !Below(t, m_.data(), n)) {
      u64 borrow = 0;
      for (size_t j = 0; j < n; ++j) {
        const u128 diff = static_cast<u128>(t[j]) - m_[j] - borrow;
        t[j] = static_cast<u64>(diff);
        borrow = static_cast<u64>(diff >> 64) & 1;
      }
    }
    out->assign(t, t + n);
  }

  // The plain value of a form -> count words.
  void FromForm(const std::vector<u64> &form, u32 *out) {
    std::vector<u64> one(limbs_, 0), plain;
    one[0] = 1;
    Multiply(form, one, &plain);
    for (u32 i = 0; i < words_; ++i) out[i] = static_cast<u32>(plain[i / 2] >> (32 * (i % 2)));
  }

 private:
  std::vector<u64> Limbs(const u32 *x, u32 count) const {
    std::vector<u64> limbs(limbs_, 0);
    for (u32 i = 0; i < count; ++i) limbs[i / 2] |= u64{x[i]} << (32 * (i % 2));
    return limbs;
  }

  static bool Below(const u64 *a, const u64 *b, size_t n) {
    for (size_t j = n; j-- > 0;) {
      if (a[j] != b[j]) return a[j] < b[j];
    }
    return false;
  }

  u32 words_;
  size_t limbs_;
  std::vector<u64> m_;
  std::vector<u64> t_;
  u64 m_negated_inverse_ = 0;
};

}  // namespace

bool BigNum::Divide(BigNum &remainder, const BigNum &dividend, const BigNum &divisor) {
  u32 n = divisor.count_;
  if (!dividend.words_ || !divisor.words_ || n == 0 || n > 0x7FFFFFFF || dividend.count_ != 2 * n) {
    return false;
  }
  u32 *q, *r;
  if (!divide(dividend.words_, 2 * n, divisor.words_, n, &q, &r)) return false;
  Adopt(q, n);  // the quotient's high words are dropped
  remainder.Adopt(r, n);
  return true;
}

bool BigNum::DivideSame(BigNum &remainder, const BigNum &dividend, const BigNum &divisor) {
  u32 n = divisor.count_;
  if (!dividend.words_ || !divisor.words_ || n == 0 || dividend.count_ != n) return false;
  u32 *q, *r;
  if (!divide(dividend.words_, n, divisor.words_, n, &q, &r)) return false;
  Adopt(q, n);
  remainder.Adopt(r, n);
  return true;
}

bool BigNum::ModMul(const BigNum &a, const BigNum &b, const BigNum &m) {
  if (a.count_ != m.count_ || m.IsZero()) return false;
  BigNum product, quotient;
  return product.Multiply(a, b) && quotient.Divide(*this, product, m);
}

bool BigNum::ModExp(const BigNum &base, const BigNum &exp, const BigNum &m) {
  u32 n = m.count_;
  if (!base.words_ || !exp.words_ || base.count_ != n || exp.count_ != n || m.IsZero()) return false;
  u32 top = n;
  while (top > 0 && exp.words_[top - 1] == 0) --top;
  if (top > 0 && (m.words_[0] & 1)) return ModExpOdd(base, exp, top, m);
  BigNum result, working;
  if (!result.Allocate(n) || !result.SetWord(1) || !working.Assign(base)) return false;
  // Right to left: multiply in the working power for each set bit, square
  // it for the next bit (not after the highest set bit).
  for (u32 w = 0; w < top; ++w) {
    u32 bits = exp.words_[w];
    for (int b = 0; b < 32; ++b) {
      if ((bits >> b) & 1) {
        if (!result.ModMul(result, working, m)) return false;
      }
      bool more = w + 1 < top || (b < 31 && (bits >> (b + 1)) != 0);
      if (!more) break;
      if (!working.ModMul(working, working, m)) return false;
    }
  }
  std::swap(words_, result.words_);
  std::swap(count_, result.count_);
  return true;
}

bool BigNum::ModExpOdd(const BigNum &base, const BigNum &exp, u32 top, const BigNum &m) {
  const u32 n = m.count_;
  Montgomery mont(m.words_, n);
  std::vector<u64> result, working;
  if (!mont.One(&result) || !mont.ToForm(base.words_, &working)) return false;
  // The same right-to-left walk as the general form.
  for (u32 w = 0; w < top; ++w) {
    const u32 bits = exp.words_[w];
    for (int b = 0; b < 32; ++b) {
      if ((bits >> b) & 1) mont.Multiply(result, working, &result);
      const bool more = w + 1 < top || (b < 31 && (bits >> (b + 1)) != 0);
      if (!more) break;
      mont.Multiply(working, working, &working);
    }
  }
  u32 *words = static_cast<u32 *>(calloc(n, sizeof(u32)));
  if (!words) return false;
  mont.FromForm(result, words);
  Adopt(words, n);
  return true;
}

bool BigNum::ModInverse(const BigNum &a, const BigNum &m) {
  u32 n = m.count_;
  if (!a.words_ || a.count_ != n || m.IsZero()) return false;
  // Remainders (r0, r1) = (a, m) with the coefficients of a (s0, s1) =
  // (1, 0); coefficients wrap modulo 2^(32n) (two's complement).
  BigNum r0, r1, s0, s1, q, rem, t;
  if (!r0.Assign(a) || !r1.Assign(m) || !s0.Allocate(n) || !s0.SetWord(1) || !s1.Allocate(n)) {
    return false;
  }
  while (!r1.IsZero()) {
    if (!q.DivideSame(rem, r0, r1)) return false;
    r0.Swap(r1);
    r1.Swap(rem);
    if (!t.MultiplyLow(q, s1) || s0.Subtract(t) < 0) return false;
    s0.Swap(s1);
  }
  // The final coefficient lies within (-m/2, m/2]: a set top bit is negative.
  if (s0.words_[n - 1] & 0x80000000u) s0.Add(m);
  std::swap(words_, s0.words_);
  std::swap(count_, s0.count_);
  return true;
}
