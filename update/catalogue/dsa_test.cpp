/*
 * Checks the kit's DSA code against two independent references, a Python script run as a child
 * process and libcrypto. The suite asks the script once for the five numbers of the test key, and
 * the tests share them read-only together with the temporary directory that carries the script's
 * output and input. Signatures travel both ways: those made in Python go through dsa_verify, those
 * made by dsa_sign go back to Python. The remaining tests feed altered numbers, nonces and keys,
 * where refusal is the expected result.
 */
#include "update/catalogue/dsa_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "update/catalogue/kit_testutil.h"
#include "update/catalogue/testing/dsa_sign.h"
#include "platform/sha1.h"

using kit_test::from_hex;
using kit_test::hex;

namespace {

const char kKey[] = TROV_TEST_KEYS "/key.key";

class DsaTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new crypto_test::TempDir();
    std::vector<std::string> n = kit_test::oracle(dir_, {"numbers", "--key", kKey});
    // The oracle gives an empty list when its run fails, so this count guards the indexing below.
    // The numbers arrive in the order p, q, g, y, x.
    ASSERT_EQ(n.size(), 5u);
    key_ = new dsa_key;
    key_->p = from_hex(n[0]);
    key_->q = from_hex(n[1]);
    key_->g = from_hex(n[2]);
    key_->y = from_hex(n[3]);
    key_->x = from_hex(n[4]);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete dir_;
  }

  static bn1024 Digest(const std::vector<u8> &message) {
    u8 digest[SHA1_DIGEST_SIZE];
    sha1_digest(message.data(), message.size(), digest);
    bn1024 h;
    bn_from_bytes(&h, digest, SHA1_DIGEST_SIZE);
    return h;
  }

  // A nonce in 1 .. q - 1.
  bn1024 Nonce() {
    bn1024 k;
    bn_set_word(&k, 0);
    // Five 32-bit words make 160 random bits, which can still reach q, so the remainder is taken.
    // A remainder of 0 becomes 1, because dsa_sign refuses a nonce of zero.
    for (int i = 0; i < 5; i++) k.w[i] = static_cast<bn_word>(random_());
    bn_divmod(nullptr, &k, &k, &key_->q);
    if (bn_is_zero(&k)) bn_set_word(&k, 1);
    return k;
  }

  // The seed is fixed and each test gets a fresh fixture object, so messages and nonces repeat
  // from run to run and a failure can be reproduced.
  std::mt19937_64 random_{77};
  static crypto_test::TempDir *dir_;
  static dsa_key *key_;
};

crypto_test::TempDir *DsaTest::dir_ = nullptr;
dsa_key *DsaTest::key_ = nullptr;

TEST_F(DsaTest, AcceptsPythonSignaturesAndRejectsChangedOnes) {
  std::vector<std::string> lines =
      kit_test::oracle(dir_, {"sign", "--key", kKey, "--count", "12"});
  ASSERT_EQ(lines.size(), 12u);
  bn1024 one;
  bn_set_word(&one, 1);
  for (const std::string &line : lines) {
    // A line holds message, r and s in hex, split at the first and the last space. For "6162 1f
    // 2a", a is 4 and b is 7, so r is the two characters from index 5.
    size_t a = line.find(' '), b = line.rfind(' ');
    std::vector<u8> message = crypto_test::from_hex(line.substr(0, a));
    bn1024 r = from_hex(line.substr(a + 1, b - a - 1)), s = from_hex(line.substr(b + 1));
    bn1024 h = Digest(message);
    EXPECT_EQ(dsa_verify(&r, &s, &h, key_), 1) << line;
    message[message.size() / 2] ^= 0x10;
    bn1024 changed_h = Digest(message);
    EXPECT_EQ(dsa_verify(&r, &s, &changed_h, key_), 0) << line;
    // Should r + 1 reach q, the range check refuses it instead of the arithmetic; the expected
    // answer is 0 either way.
    bn1024 changed = r;
    bn_add(&changed, &one);
    EXPECT_EQ(dsa_verify(&changed, &s, &h, key_), 0) << line;
    changed = s;
    changed.w[2] ^= 4;
    EXPECT_EQ(dsa_verify(&r, &changed, &h, key_), 0) << line;
  }
}

TEST_F(DsaTest, OwnSignaturesVerifyInPython) {
  std::ofstream cases(dir_->file("signed"));
  bn1024 one;
  bn_set_word(&one, 1);
  for (int i = 0; i < 12; i++) {
    // Lengths run 1, 8, 15 up to 78 and include 64, so messages fall below, at and above one SHA-1
    // block.
    std::vector<u8> message(1 + i * 7);
    for (u8 &byte : message) byte = static_cast<u8>(random_());
    u8 digest[SHA1_DIGEST_SIZE];
    sha1_digest(message.data(), message.size(), digest);
    bn1024 h = Digest(message), k = Nonce(), r, s;
    ASSERT_EQ(dsa_sign(&k, &h, key_, &r, &s), 1);
    EXPECT_EQ(dsa_verify(&r, &s, &h, key_), 1);
    bn1024 next = h;
    bn_add(&next, &one);
    EXPECT_EQ(dsa_verify(&r, &s, &next, key_), 0);
    cases << crypto_test::to_hex(digest, sizeof digest) << " " << hex(r) << " " << hex(s) << "\n";
  }
  // The oracle is another process reading this file by name, so the buffered lines have to be
  // written out before it starts.
  cases.close();
  std::vector<std::string> verdicts =
      kit_test::oracle(dir_, {"verify", "--key", kKey, dir_->file("signed")});
  EXPECT_EQ(verdicts, std::vector<std::string>(12, "1"));
}

TEST_F(DsaTest, SignRefusesNoncesOutsideTheGroup) {
  bn1024 h, r, s, zero, kept;
  bn_set_word(&h, 5);
  bn_set_word(&zero, 0);
  // The value 9 is a marker: finding it in r and s afterwards shows that a refused call left its
  // outputs alone.
  bn_set_word(&kept, 9);
  r = s = kept;
  // q is the smallest nonce that is too large, and zero has no inverse mod q: the two edges of the
  // allowed range.
  EXPECT_EQ(dsa_sign(&key_->q, &h, key_, &r, &s), 0);
  EXPECT_EQ(dsa_sign(&zero, &h, key_, &r, &s), 0);
  EXPECT_TRUE(bn_equal(&r, &kept) && bn_equal(&s, &kept));
}

// libcrypto's verdict over the same numbers.
bool openssl_verify(EVP_PKEY *key, const bn1024 &r, const bn1024 &s, const bn1024 &h) {
  u8 digest[SHA1_DIGEST_SIZE] = {};
  std::vector<u8> hb = kit_test::number_bytes(hex(h));
  // hex() drops leading zeros, so the bytes are aligned to the end of the digest: 0x1234 becomes
  // 18 zero bytes, then 12 34. h has to fit in 20 bytes.
  memcpy(digest + sizeof digest - hb.size(), hb.data(), hb.size());
  DSA_SIG *sig = DSA_SIG_new();
  std::vector<u8> rb = kit_test::number_bytes(hex(r)), sb = kit_test::number_bytes(hex(s));
  // DSA_SIG_set0 hands both BIGNUMs to sig, so DSA_SIG_free releases them too.
  DSA_SIG_set0(sig, BN_bin2bn(rb.data(), static_cast<int>(rb.size()), nullptr),
               BN_bin2bn(sb.data(), static_cast<int>(sb.size()), nullptr));
  unsigned char *der = nullptr;
  int der_length = i2d_DSA_SIG(sig, &der);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The digest is passed ready-made and EVP_sha1 only names its kind. Comparing with 1 matters
  // because libcrypto reports some errors as negative values, which would count as true.
  bool valid = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
               EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
               EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_length), digest, sizeof digest) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  DSA_SIG_free(sig);
  return valid;
}

TEST_F(DsaTest, AgreesWithLibcryptoOnChangedSignatures) {
  FILE *pem = fopen(kKey, "r");
  ASSERT_NE(pem, nullptr);
  EVP_PKEY *key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
  fclose(pem);
  ASSERT_NE(key, nullptr);
  bn1024 one, zero, q_plus_one = key_->q;
  bn_set_word(&one, 1);
  bn_set_word(&zero, 0);
  bn_add(&q_plus_one, &one);
  int valid = 0;
  for (int i = 0; i < 8; i++) {
    std::vector<u8> message(16);
    for (u8 &byte : message) byte = static_cast<u8>(random_());
    bn1024 h = Digest(message), k = Nonce(), r, s;
    ASSERT_EQ(dsa_sign(&k, &h, key_, &r, &s), 1);
    bn1024 r_next = r, s_next = s, h_next = h, s_wrapped = s;
    bn_add(&r_next, &one);
    bn_add(&s_next, &one);
    bn_add(&h_next, &one);
    bn_add(&s_wrapped, &key_->q);  // the same s mod q, but not below q
    struct Case {
      const bn1024 &r, &s, &h;
    } cases[] = {
        {r, s, h},          {r_next, s, h},  {r, s_next, h},     {r, s, h_next},
        {zero, s, h},       {r, zero, h},    {key_->q, s, h},    {r, key_->q, h},
        {q_plus_one, s, h}, {r, s_wrapped, h}, {one, key_->q, h}, {s, r, h},
    };
    // Only the first case of a round is a valid signature; the others move a number by one, set it
    // to 0, q or beyond, or swap r and s.
    for (const Case &c : cases) {
      int ours = dsa_verify(&c.r, &c.s, &c.h, key_);
      EXPECT_EQ(ours == 1, openssl_verify(key, c.r, c.s, c.h)) << hex(c.r) << " " << hex(c.s);
      valid += ours;
    }
  }
  // Agreement alone would also hold if both sides refused everything, so one accepted case in each
  // of the 8 rounds is required.
  EXPECT_EQ(valid, 8);
  EVP_PKEY_free(key);
}

TEST_F(DsaTest, UnsoundKeysVerifyNothing) {
  bn1024 h, r, s;
  bn_set_word(&h, 1234);
  bn1024 k = Nonce();
  ASSERT_EQ(dsa_sign(&k, &h, key_, &r, &s), 1);
  dsa_key short_p = *key_, wide_q = *key_, g_is_p = *key_, zero_y = *key_;
  // Each copy breaks one rule: p loses its top 32 bits, q gains bit 160 and is 21 bytes long, g
  // equals p, y is zero.
  short_p.p.w[BN_WORDS - 1] = 0;
  wide_q.q.w[5] = 1;
  g_is_p.g = g_is_p.p;
  bn_set_word(&zero_y.y, 0);
  for (const dsa_key *key : {&short_p, &wide_q, &g_is_p, &zero_y}) {
    EXPECT_FALSE(dsa_key_is_sound(key));
    EXPECT_EQ(dsa_verify(&r, &s, &h, key), 0);
  }
  EXPECT_TRUE(dsa_key_is_sound(key_));
}

}  // namespace
