/*
 * Tests DsaVerify against signatures made by the openssl command-line tool. The suite creates one
 * key in a temporary directory, reads its public numbers out of the DER file and shares them
 * between the tests. Each test signs a message, then checks that the untouched pair is accepted or
 * that an altered digest, r or s is turned down. Setup failures are recorded in ok_, which each
 * test asserts before it uses the key.
 */
#include "transport/crypto/dsa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/crypto/hash_algorithm.h"
#include "transport/crypto/test_util.h"

using crypto_test::bytes;
using crypto_test::TempDir;

namespace {

struct DsaKey {
  ByteArray p, q, g, y;
};

struct Signed {
  ByteArray r, s, digest;
};

class DsaTest : public testing::Test {
 protected:
  // Runs once for the suite, because generating 2048-bit parameters is slow.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    key_path_ = dir_->file("dsa.pem");
    // The order matters, as each command reads the file the one before it wrote: parameters, then
    // private key, then public key. The && chain stops at the first failure.
    ok_ = TempDir::run({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                        "dsa_paramgen_bits:2048", "-pkeyopt", "dsa_paramgen_q_bits:256", "-out",
                        dir_->file("params.pem")}) == 0 &&
          TempDir::run({"openssl", "genpkey", "-paramfile", dir_->file("params.pem"), "-out",
                        key_path_}) == 0 &&
          TempDir::run({"openssl", "pkey", "-in", key_path_, "-pubout", "-outform", "DER", "-out",
                        dir_->file("pub.der")}) == 0;
    if (!ok_) return;
    // SubjectPublicKeyInfo: { { dsa OID, { p, q, g } }, BIT STRING { y } }.
    ASN1 algorithm, y;
    ok_ = crypto_test::parse_public_key_info(crypto_test::read_file(dir_->file("pub.der")), &algorithm, &y);
    ASN1 *params = algorithm.GetChild(1, ASN1_TAG_SEQUENCE);
    // GetChild may have found no parameter sequence, so the pointer is tested before its children
    // are read.
    ok_ = ok_ && params;
    if (!ok_) return;
    key_.p = crypto_test::integer_bytes(params->GetChild(0));
    key_.q = crypto_test::integer_bytes(params->GetChild(1));
    key_.g = crypto_test::integer_bytes(params->GetChild(2));
    key_.y = crypto_test::integer_bytes(&y);
    // 256 bytes are 2048 bits and 32 bytes are 256 bits. DER puts a zero byte before an integer
    // whose top bit is set, so these lengths hold only when integer_bytes leaves that byte out.
    ok_ = key_.p.GetLength() == 256 && key_.q.GetLength() == 32 && !key_.y.IsEmpty();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Signs message (SHA-256) with `openssl dgst -sign`; the signature is the
  // DER sequence { r, s }.
  static Signed Sign(const std::vector<u8> &message) {
    Signed out;
    crypto_test::write_file(dir_->file("msg"), message);
    if (TempDir::run({"openssl", "dgst", "-sha256", "-sign", key_path_, "-out", dir_->file("sig"),
                      dir_->file("msg")}) != 0) {
      // On failure the three arrays are still empty, which a caller can detect through r.
      return out;
    }
    ASN1 sig;
    if (!sig.Parse(bytes(crypto_test::read_file(dir_->file("sig"))), true)) return out;
    out.r = crypto_test::integer_bytes(sig.GetChild(0));
    out.s = crypto_test::integer_bytes(sig.GetChild(1));
    // Type 5 is SHA-256 and must match the -sha256 option above, or no signature would verify.
    SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(5);
    hash->ComputeHash(bytes(message), out.digest);
    return out;
  }

  static int Verify(const ByteArray &r, const ByteArray &s, const ByteArray &digest) {
    return DsaVerify(r, s, key_.p, key_.q, key_.g, key_.y, digest);
  }

  // Assigning a ByteArray shares its storage, so flipping a bit in a plain copy would also damage
  // the original signature. CopyFrom gives the test its own bytes.
  static ByteArray Copy(const ByteArray &a) {
    ByteArray out;
    out.CopyFrom(a);
    return out;
  }

  static TempDir *dir_;
  static std::string key_path_;
  static bool ok_;
  static DsaKey key_;
};

TempDir *DsaTest::dir_ = nullptr;
std::string DsaTest::key_path_;
bool DsaTest::ok_ = false;
DsaKey DsaTest::key_;

TEST_F(DsaTest, OpensslSignaturesVerify) {
  ASSERT_TRUE(ok_);
  for (const std::vector<u8> &message : {std::vector<u8>{'a'}, std::vector<u8>(5000, 0x33)}) {
    Signed sig = Sign(message);
    ASSERT_FALSE(sig.r.IsEmpty());
    EXPECT_EQ(Verify(sig.r, sig.s, sig.digest), DSA_VALID);
    ByteArray other = Copy(sig.digest);
    *other.ElementAt(0) ^= 1;
    // r and s are still in range, so a changed digest gets as far as the final comparison and is a
    // mismatch, not invalid input.
    EXPECT_EQ(Verify(sig.r, sig.s, other), DSA_MISMATCH);
  }
}

TEST_F(DsaTest, TamperedROrSFails) {
  ASSERT_TRUE(ok_);
  Signed sig = Sign({'x', 'y'});
  for (long i = 0; i < sig.r.GetLength(); i += 5) {
    ByteArray r = Copy(sig.r), s = Copy(sig.s);
    *r.ElementAt(i) ^= 0x10;
    *s.ElementAt(i) ^= 0x10;
    // The test asks for anything but DSA_VALID, because a flipped bit can also lift the value to q
    // or above, which gives DSA_INVALID_INPUT instead of a mismatch.
    EXPECT_NE(Verify(r, sig.s, sig.digest), DSA_VALID) << i;
    EXPECT_NE(Verify(sig.r, s, sig.digest), DSA_VALID) << i;
  }
}

TEST_F(DsaTest, ROrSOutsideTheOpenRangeIsInvalid) {
  ASSERT_TRUE(ok_);
  Signed sig = Sign({'z'});
  ByteArray zero = bytes({0});
  ByteArray q_plus = Copy(key_.q);
  // Adds one to the big-endian q, starting at the last byte and moving left while a byte wraps to
  // zero: 12 ff becomes 13 00.
  for (long i = q_plus.GetUpperBound(); i >= 0 && ++*q_plus.ElementAt(i) == 0; --i) {
  }
  // This is 2^256, one byte longer than q, so it does not fit into q's word count and fails while
  // loading, before the range check.
  std::vector<u8> wide(33, 0);
  wide[0] = 1;
  struct Case {
    // The cases hold references, so the arrays they name must outlive the loop.
    const ByteArray &r, &s;
  } cases[] = {{zero, sig.s}, {sig.r, zero}, {key_.q, sig.s}, {sig.r, key_.q},
               {q_plus, sig.s}, {sig.r, q_plus}};
  for (const Case &c : cases) EXPECT_EQ(Verify(c.r, c.s, sig.digest), DSA_INVALID_INPUT);
  EXPECT_EQ(Verify(bytes(wide), sig.s, sig.digest), DSA_INVALID_INPUT);
  EXPECT_EQ(Verify(ByteArray(), sig.s, sig.digest), DSA_INVALID_INPUT);
  // A zero modulus fails rather than looping.
  EXPECT_EQ(DsaVerify(sig.r, sig.s, bytes(std::vector<u8>(256, 0)), key_.q, key_.g, key_.y, sig.digest),
            DSA_INVALID_INPUT);
}

}  // namespace
