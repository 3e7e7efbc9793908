/*
 * Checks the fixed-width arithmetic in two ways: hand-picked values at the edges of word and
 * number width, and random operands whose results an oracle recomputes. The fixture supplies
 * seeded numbers of chosen widths and dividends that meet the divider's precondition. Its one test
 * writes each case to a file and stores its own answer, then compares both lists entry by entry,
 * so cases and answers have to be added in the same order.
 */
#include "update/catalogue/bn1024.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "update/catalogue/kit_testutil.h"

using kit_test::from_hex;
using kit_test::hex;

namespace {

bn1024 all_ones_below(int words) {
  bn1024 a;
  bn_set_word(&a, 0);
  for (int i = 0; i < words; i++) a.w[i] = 0xffffffffu;
  return a;
}

TEST(Bn1024, EdgeCases) {
  const u8 one_in_20[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bn1024 a, b;
  bn_from_bytes(&a, one_in_20, 20);
  bn_set_word(&b, 1);
  EXPECT_TRUE(bn_equal(&a, &b));

  u8 long_string[130];
  // Bytes run from 1 to 130. The first 128 are kept, so the top word is bytes 1 to 4 and the
  // lowest is bytes 125 to 128, 0x7d to 0x80.
  for (int i = 0; i < 130; i++) long_string[i] = static_cast<u8>(i + 1);
  bn_from_bytes(&a, long_string, 130);
  EXPECT_EQ(a.w[BN_WORDS - 1], 0x01020304u) << "a longer string keeps its first 128 bytes";
  EXPECT_EQ(a.w[0], 0x7d7e7f80u);
  for (int length : {0, -1}) {
    bn_from_bytes(&a, long_string, length);
    EXPECT_TRUE(bn_is_zero(&a)) << length;
  }

  bn1024 top_only;
  bn_set_word(&top_only, 0);
  // 2^992 against 2^992 - 1: the numbers differ in every word, and only the highest one may
  // decide.
  top_only.w[BN_WORDS - 1] = 1;
  bn1024 lower_ones = all_ones_below(BN_WORDS - 1);
  EXPECT_EQ(bn_compare(&top_only, &lower_ones), 1);
  EXPECT_EQ(bn_compare(&lower_ones, &top_only), -1);
  EXPECT_EQ(bn_byte_length(&top_only), 128);
  EXPECT_EQ(bn_byte_length(&b), 4);
  bn_set_word(&a, 0);
  EXPECT_EQ(bn_byte_length(&a), 0);

  // Carries and borrows run through every word.
  bn1024 ones = all_ones_below(BN_WORDS);
  a = ones;
  EXPECT_EQ(bn_add(&a, &b), 1u);
  EXPECT_TRUE(bn_is_zero(&a));
  EXPECT_EQ(bn_sub(&a, &b), 1u);
  EXPECT_TRUE(bn_equal(&a, &ones));

  // The pair counts as one 64-bit number. With only bit 0 set it moves 63 places; 0x1c0000000 has
  // its top bit at 32, moves 31 and leaves 0xe0000000 in the high word.
  bn_word high = 0;
  EXPECT_EQ(bn_normalise(&high, 1), 63);
  EXPECT_EQ(high, 0x80000000u);
  high = 1;
  EXPECT_EQ(bn_normalise(&high, 0xc0000000u), 31);
  EXPECT_EQ(high, 0xe0000000u);

  const u8 src[3] = {1, 2, 3};
  u8 dst[3];
  bn_reverse_bytes(src, 3, dst);
  EXPECT_EQ(dst[0], 3);
  EXPECT_EQ(dst[2], 1);
}

TEST(Bn1024, ModularEdgeCases) {
  bn1024 out, zero, one, m = from_hex("f123456789abcdef1"), base = from_hex("1234567890abcdef123456");
  bn_set_word(&zero, 0);
  bn_set_word(&one, 1);
  ASSERT_TRUE(bn_mod_exp(&out, &base, &zero, &m));
  EXPECT_EQ(hex(out), "1");
  ASSERT_TRUE(bn_mod_exp(&out, &base, &one, &m));
  EXPECT_EQ(hex(out), "23e89d82d81ebabad") << "exponent 1 gives base mod m";

  const bn1024 q = from_hex("b0580d8eeca4ed60c6077a5e1af3c1339c272f73");
  // 3 * 5 = 15 = 2 * 7 + 1 gives the first row. 6 and 9 share the factor 3, and modulo 1 every
  // number is 0, so 0 is a valid inverse there.
  struct Inverse {
    const char *a, *m, *expected;  // expected null: no inverse
  } inverses[] = {
      {"3", "7", "5"},
      {"1", "b0580d8eeca4ed60c6077a5e1af3c1339c272f73", "1"},
      {"6", "9", nullptr},
      {"0", "7", nullptr},
      {"5", "0", nullptr},
      {"5", "1", "0"},
  };
  for (const Inverse &c : inverses) {
    bn1024 a = from_hex(c.a), mod = from_hex(c.m);
    // The preset shows that a failing call leaves out as it was.
    bn_set_word(&out, 0xdead);
    EXPECT_EQ(bn_mod_inverse(&out, &a, &mod), c.expected != nullptr) << c.a << " mod " << c.m;
    EXPECT_EQ(hex(out), c.expected ? c.expected : "dead") << c.a << " mod " << c.m;
  }
  EXPECT_FALSE(bn_mod_exp(&out, &base, &one, &zero));

  // A quotient wider than 32 words is refused rather than cut.
  bn2048 wide;
  bn_widen(&wide, &base);
  // The dividend is now 2^1024 + base. Its high half, 1, is not below the divisor 1, and the
  // quotient would need a 33rd word.
  wide.w[BN_WORDS] = 1;
  bn1024 quotient = q, remainder = q;
  EXPECT_FALSE(bn_divmod_wide(&quotient, &remainder, &wide, &one));
  EXPECT_FALSE(bn_divmod(&quotient, &remainder, &base, &zero));
  EXPECT_TRUE(bn_equal(&quotient, &q) && bn_equal(&remainder, &q));
}

// Random operands of every width against Python's integers.
class Bn1024Oracle : public testing::Test {
 protected:
  std::mt19937_64 random_{20240511};

  // The result is exactly the given number of words wide: a top word that comes out zero becomes
  // 1.
  bn1024 Random(int words) {
    bn1024 a;
    bn_set_word(&a, 0);
    for (int i = 0; i < words; i++) a.w[i] = static_cast<bn_word>(random_());
    if (words > 0 && a.w[words - 1] == 0) a.w[words - 1] = 1;
    return a;
  }
  int Width() {
    static const int widths[] = {1, 2, 5, 16, 31, 32};
    return widths[random_() % 6];
  }
  // A dividend whose high half stays below divisor, so the quotient fits.
  bn2048 Dividend(const bn1024 &divisor) {
    bn2048 out;
    bn1024 low = Random(BN_WORDS), high = Random(BN_WORDS);
    // t is the divisor's top word, which must be non-zero because the draw below divides by it.
    // Clearing high above t and keeping high.w[t] below divisor.w[t] makes high the smaller number
    // whatever the lower words hold.
    int t = bn_byte_length(&divisor) / 4 - 1;
    for (int i = t + 1; i < BN_WORDS; i++) high.w[i] = 0;
    high.w[t] = static_cast<bn_word>(random_() % divisor.w[t]);
    memcpy(out.w, low.w, sizeof low.w);
    memcpy(out.w + BN_WORDS, high.w, sizeof high.w);
    return out;
  }
};

TEST_F(Bn1024Oracle, MatchesPythonIntegers) {
  crypto_test::TempDir dir;
  std::ofstream cases(dir.file("cases"));
  std::vector<std::string> ours;
  for (int i = 0; i < 60; i++) {
    bn1024 a = Random(Width()), b = Random(Width());
    bn2048 product;
    bn_mul(&product, &a, &b);
    cases << "mul " << hex(a) << " " << hex(b) << "\n";
    ours.push_back(hex(product));
    bn1024 low;
    bn_mul_low(&low, &a, &b);
    EXPECT_EQ(hex(low.w, BN_WORDS), hex(product.w, BN_WORDS));

    // One-word divisors, full-width ones and those with a small top word,
    // where the quotient estimate is furthest off.
    bn1024 divisor = Random(i % 3 == 0 ? 1 : i % 3 == 1 ? BN_WORDS : Width());
    // Sets the top word to 1, 2 or 3. When i is a multiple of 12 the divisor has one word, so it
    // is exactly 1.
    if (i % 4 == 0) divisor.w[bn_byte_length(&divisor) / 4 - 1] = 1 + i % 3;
    bn2048 dividend = Dividend(divisor);
    bn1024 quotient, remainder;
    ASSERT_TRUE(bn_divmod_wide(&quotient, &remainder, &dividend, &divisor));
    cases << "divmod " << hex(dividend) << " " << hex(divisor) << "\n";
    ours.push_back(hex(quotient) + " " + hex(remainder));

    bn1024 base = Random(BN_WORDS), exponent = Random(i % 5 == 0 ? 1 : Width()), m = Random(Width());
    bn1024 power;
    ASSERT_TRUE(bn_mod_exp(&power, &base, &exponent, &m));
    cases << "powmod " << hex(base) << " " << hex(exponent) << " " << hex(m) << "\n";
    ours.push_back(hex(power));

    // Even moduli give values with and without an inverse.
    bn1024 value = Random(Width()), modulus = Random(i % 2 ? BN_WORDS : Width()), inverse;
    // With the top bit set, coefficients below the modulus can use all 1024 bits, which leaves no
    // spare bit for a sign.
    if (i % 2) modulus.w[BN_WORDS - 1] |= 0x80000000u;
    bool found = bn_mod_inverse(&inverse, &value, &modulus);
    cases << "inverse " << hex(value) << " " << hex(modulus) << "\n";
    ours.push_back(found ? hex(inverse) : "none");
  }
  cases.close();
  std::vector<std::string> theirs = kit_test::oracle(&dir, {"arith", dir.file("cases")});
  ASSERT_EQ(theirs.size(), ours.size());
  int inverses_found = 0;
  for (size_t i = 0; i < ours.size(); i++) {
    EXPECT_EQ(ours[i], theirs[i]) << "case line " << i + 1;
    // Each round adds four answers with the inverse last, hence index 3 of 4. Matching "none" on
    // both sides would also pass, so the count shows that real inverses were compared.
    inverses_found += i % 4 == 3 && ours[i] != "none";
  }
  EXPECT_GT(inverses_found, 10);
}

}  // namespace
