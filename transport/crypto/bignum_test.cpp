/*
 * Checks BigNum on hand-picked edge cases and on random operands whose results are compared with
 * libcrypto's. A test passes word lists, least significant first, through load, runs the BigNum
 * operation, and carries the result over to a BIGNUM as big-endian bytes. The two sides are then
 * compared as hex text of the value, so word counts do not affect that comparison and are tested
 * separately. The random generators have fixed seeds, so a failing operand set comes back on the
 * next run, except for the primes, which libcrypto draws itself.
 */
#include "transport/crypto/bignum.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "transport/crypto/test_util.h"

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BnPtr bn() { return BnPtr(BN_new(), BN_free); }

// Allocating first fixes the word count, so high zero words survive: {5, 0} stays a two-word
// number. The words are written out from the last to the first, giving 00 00 00 00 00 00 00 05
// here. A failed ASSERT leaves only this helper, not the calling test.
void load(BigNum &x, const std::vector<u32> &words) {
  ASSERT_TRUE(x.Allocate(static_cast<u32>(words.size())));
  std::vector<u8> be;
  for (size_t i = words.size(); i-- > 0;) {
    for (int s = 24; s >= 0; s -= 8) be.push_back(static_cast<u8>(words[i] >> s));
  }
  ASSERT_TRUE(x.FromBytes(be.data(), be.size()));
}

// BN_bin2bn ignores leading zero bytes, so numbers with equal values but different counts convert
// to the same BIGNUM.
BnPtr to_bn(const BigNum &x) {
  std::vector<u8> be(x.GetCount() * 4u);
  EXPECT_TRUE(x.ToBytes(be.data(), be.size()));
  BnPtr out = bn();
  BN_bin2bn(be.data(), static_cast<int>(be.size()), out.get());
  return out;
}

// BN_bn2hex returns a string from libcrypto's allocator, which must go back through OPENSSL_free
// once copied. Digits come in whole bytes, so 3 reads "03".
std::string hex(const BIGNUM *b) {
  char *s = BN_bn2hex(b);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

std::string hex(const BigNum &x) { return hex(to_bn(x).get()); }

// Random words with a bias towards 0 and 0xFFFFFFFF, where carries and the
// quotient estimate go wrong first.
std::vector<u32> random_words(std::mt19937 &rng, u32 n, bool top_nonzero = false) {
  std::vector<u32> w(n);
  for (u32 &v : w) {
    switch (rng() % 4) {
      case 0:
        v = 0;
        break;
      case 1:
        v = 0xFFFFFFFF;
        break;
      default:
        v = rng();
    }
  }
  // Needs n >= 1, since the last word is the most significant one.
  if (top_nonzero && w[n - 1] == 0) w[n - 1] = 1;
  return w;
}

TEST(BigNum, StorageForms) {
  BigNum x;
  ASSERT_TRUE(x.Allocate(64));
  const u8 three[] = {0x01, 0x02, 0x03};
  ASSERT_TRUE(x.FromBytes(three, 3));
  // Three bytes need one word, but the 64 allocated ones stay and the rest are cleared.
  EXPECT_EQ(x.GetCount(), 64u);
  EXPECT_EQ(x.GetWords()[0], 0x010203u);
  EXPECT_EQ(x.GetWords()[1], 0u);

  BigNum small;
  const u8 nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(small.FromBytes(nine, 9));  // grows to 3 words
  EXPECT_EQ(small.GetCount(), 3u);
  // Nine bytes fill two words from the low end, 0x06070809 and 0x02030405, and leave the leading 1
  // alone in the third.
  EXPECT_EQ(small.GetWords()[2], 1u);
  EXPECT_FALSE(small.FromBytes(nine, 0));

  BigNum two;
  load(two, {0x11111111, 0x22222222});
  ASSERT_TRUE(two.ResizeKeep(1, true));
  EXPECT_EQ(two.GetWords()[0], 0x22222222u);
  load(two, {0x11111111, 0x22222222});
  ASSERT_TRUE(two.ResizeKeep(1, false));
  EXPECT_EQ(two.GetWords()[0], 0x11111111u);
  ASSERT_TRUE(two.ResizeKeep(3, false));
  EXPECT_EQ(two.GetWords()[2], 0u);
  EXPECT_EQ(two.GetWords()[0], 0x11111111u);

  BigNum a, b;
  load(a, {5, 0});
  load(b, {5});
  EXPECT_EQ(a.Compare(b), -1);  // counts differ
  EXPECT_EQ(b.Compare(a), -1);
  EXPECT_FALSE(a.Equals(b));
  BigNum empty;
  EXPECT_TRUE(empty.IsZero());
  // A number without storage counts as zero yet equals nothing, not even itself.
  EXPECT_FALSE(empty.Equals(empty));
  EXPECT_FALSE(a.Swap(b));
  EXPECT_FALSE(a.CopyFrom(b));
  ASSERT_TRUE(b.Assign(a));
  EXPECT_TRUE(b.Equals(a));
}

TEST(BigNum, AddAndSubtractWrap) {
  BigNum a, b;
  load(a, {0xFFFFFFFF, 0xFFFFFFFF});
  load(b, {1, 0});
  // 2^64 - 1 plus 1 wraps to 0 with carry 1; taking 1 away again borrows and restores all ones.
  EXPECT_EQ(a.Add(b), 1);
  EXPECT_TRUE(a.IsZero());
  EXPECT_EQ(a.Subtract(b), 1);
  EXPECT_EQ(a.GetWords()[0], 0xFFFFFFFFu);
  EXPECT_EQ(a.GetWords()[1], 0xFFFFFFFFu);
  BigNum c;
  load(c, {1});
  EXPECT_EQ(a.Add(c), -1);
  EXPECT_EQ(a.Subtract(c), -1);
}

TEST(BigNum, ArithmeticMatchesLibcrypto) {
  std::mt19937 rng(5);
  BN_CTX *ctx = BN_CTX_new();
  for (u32 n : {1u, 2u, 3u, 5u, 8u, 17u, 64u}) {
    for (int round = 0; round < 30; ++round) {
      BigNum a, b, m;
      load(a, random_words(rng, n));
      load(b, random_words(rng, n));
      // Two rounds in three use a full-length modulus, odd or even, so ModExp can take either its
      // Montgomery or its general path.
      std::vector<u32> mw = random_words(rng, n, round % 3 != 0);
      if (round % 3 == 0) {
        // Divisors with leading zero words.
        for (u32 i = n / 2; i < n; ++i) mw[i] = 0;
        // Keeps the modulus non-zero, and odd, after the clearing. For n = 1 the loop clears the
        // only word, so the modulus is exactly 1; for n = 3 one significant word remains, which
        // takes the single-word division.
        mw[0] |= 1;
      }
      load(m, mw);
      BnPtr A = to_bn(a), B = to_bn(b), M = to_bn(m), r = bn(), q = bn(), R = bn();
      BigNum product, low, quotient, remainder, mm, quot2, rem2;

      ASSERT_TRUE(product.Multiply(a, b));
      EXPECT_EQ(product.GetCount(), 2 * n);
      BN_mul(r.get(), A.get(), B.get(), ctx);
      EXPECT_EQ(hex(product), hex(r.get()));

      ASSERT_TRUE(low.MultiplyLow(a, b));
      // MultiplyLow keeps n words, so the full product is cut to its low 32n bits before
      // comparing.
      BN_mask_bits(r.get(), static_cast<int>(32 * n));
      EXPECT_EQ(hex(low), hex(r.get()));

      ASSERT_TRUE(quotient.Divide(remainder, product, m));
      BN_div(q.get(), R.get(), to_bn(product).get(), M.get(), ctx);
      // With a short divisor the quotient of a 2n-word product can exceed n words; Divide drops
      // the excess, so the expected value is cut alike.
      BN_mask_bits(q.get(), static_cast<int>(32 * n));
      EXPECT_EQ(hex(quotient), hex(q.get())) << n;
      EXPECT_EQ(hex(remainder), hex(R.get())) << n;

      ASSERT_TRUE(quot2.DivideSame(rem2, a, m));
      BN_div(q.get(), R.get(), A.get(), M.get(), ctx);
      EXPECT_EQ(hex(quot2), hex(q.get()));
      EXPECT_EQ(hex(rem2), hex(R.get()));

      ASSERT_TRUE(mm.ModMul(a, b, m));
      BN_mod_mul(r.get(), A.get(), B.get(), M.get(), ctx);
      EXPECT_EQ(hex(mm), hex(r.get()));

      // Short exponents keep the run quick; the word loop is the same.
      std::vector<u32> ew = random_words(rng, n);
      for (u32 i = 2; i < n; ++i) ew[i] = 0;
      BigNum e, pw;
      load(e, ew);
      ASSERT_TRUE(pw.ModExp(a, e, m));
      BN_mod_exp(r.get(), A.get(), to_bn(e).get(), M.get(), ctx);
      if (BN_is_zero(to_bn(e).get())) BN_one(r.get());  // the 0th power is 1 whatever the modulus
      EXPECT_EQ(hex(pw), hex(r.get())) << n;
    }
  }
  BN_CTX_free(ctx);
}

// Normalising shifts by 2, giving a divisor of {4, 0, 0x80000000} and a dividend of {12, 0, 0, 2}.
// The top words estimate 2^33 / 2^31 = 4, and the second divisor word, being 0, cannot correct it.
// Subtracting 4 * 4 from 12 borrows through to the top word, where 2 < 3 marks the estimate as too
// large, so the quotient becomes 3 and the divisor is added back.
TEST(BigNum, DivisionThatNeedsTheAddBackStep) {
  BigNum u, v, q, r;
  load(u, {3, 0, 0x80000000});
  load(v, {1, 0, 0x20000000});
  ASSERT_TRUE(q.DivideSame(r, u, v));
  EXPECT_EQ(hex(q), "03");
  EXPECT_EQ(hex(r), "200000000000000000000000");
}

TEST(BigNum, ModExpForms) {
  std::mt19937 rng(9);
  BigNum base, m, three, zero, cube, t, out;
  load(base, random_words(rng, 8));
  load(m, random_words(rng, 8, true));
  // ModExp requires the exponent to have the modulus's word count, hence the padding zeros.
  load(three, {3, 0, 0, 0, 0, 0, 0, 0});
  load(zero, std::vector<u32>(8, 0));
  ASSERT_TRUE(cube.ModExp(base, three, m));
  ASSERT_TRUE(t.ModMul(base, base, m));
  ASSERT_TRUE(t.ModMul(t, base, m));
  EXPECT_TRUE(cube.Equals(t));
  ASSERT_TRUE(out.ModExp(base, zero, m));
  EXPECT_EQ(hex(out), "01");
  // In-place use.
  ASSERT_TRUE(base.ModExp(base, three, m));
  // Base may be the target because the power is built in separate storage and replaces base's
  // words only at the end.
  EXPECT_TRUE(base.Equals(cube));
}

TEST(BigNum, ZeroModulusOrDivisorFails) {
  BigNum a, zero, wide, out, rem;
  load(a, {7, 1});
  load(zero, {0, 0});
  load(wide, {1, 2, 3, 4});
  EXPECT_FALSE(out.Divide(rem, wide, zero));
  EXPECT_FALSE(out.DivideSame(rem, a, zero));
  EXPECT_FALSE(out.ModMul(a, a, zero));
  EXPECT_FALSE(out.ModExp(a, a, zero));
  // The modulus is tested before the exponent, so even a 0th power fails here.
  EXPECT_FALSE(out.ModExp(a, zero, zero));
  EXPECT_FALSE(out.ModInverse(a, zero));
  // Differing operand sizes fail too.
  EXPECT_FALSE(out.ModMul(a, wide, a));
  // Divide wants a dividend of twice the divisor's count; two words by two is DivideSame's case.
  EXPECT_FALSE(out.Divide(rem, a, a));
  EXPECT_FALSE(out.Multiply(a, wide));
}

TEST(BigNum, ModInverseMatchesLibcrypto) {
  std::mt19937 rng(3);
  BN_CTX *ctx = BN_CTX_new();
  for (int bits : {64, 160, 256, 1024}) {
    BnPtr p = bn();
    ASSERT_TRUE(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr));
    // The bit sizes are multiples of 32, so the prime fills exactly n words and matches a's count.
    u32 n = static_cast<u32>(bits / 32);
    for (int round = 0; round < 10; ++round) {
      std::vector<u32> aw = random_words(rng, n);
      aw[0] |= 1;
      BigNum a, m, inv;
      load(a, aw);
      std::vector<u8> pb(n * 4u);
      BN_bn2binpad(p.get(), pb.data(), static_cast<int>(pb.size()));
      ASSERT_TRUE(m.Allocate(n));
      ASSERT_TRUE(m.FromBytes(pb.data(), pb.size()));
      BnPtr A = to_bn(a), r = bn();
      BN_mod(A.get(), A.get(), p.get(), ctx);
      // A multiple of the prime has no inverse, so such a round is skipped. The reduced A serves
      // this test only; ModInverse gets a unreduced.
      if (BN_is_zero(A.get())) continue;
      ASSERT_TRUE(inv.ModInverse(a, m));
      ASSERT_NE(BN_mod_inverse(r.get(), to_bn(a).get(), p.get(), ctx), nullptr);
      EXPECT_EQ(hex(inv), hex(r.get())) << bits;
    }
  }
  BN_CTX_free(ctx);
}

}  // namespace
