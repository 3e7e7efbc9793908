/*
 * Checks key import, the raw public operation, signature verification and the encoded message
 * layout, mostly against keys and signatures that the openssl tool makes at run time. RsaKey runs
 * the tool in a temp dir and reads back the public half; Import loads that into an RSAImpl, and
 * the bytes from Sign or SignRaw go to RsaVerifyPkcs1v15 together with a digest computed by
 * HashAlgorithm. The RsaTest cases share one 2048-bit key, while the others set up their own
 * objects. Hash types appear as bare numbers, which the first test pairs with their digest names.
 */
#include "transport/crypto/rsa.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "transport/crypto/hash_algorithm.h"
#include "transport/crypto/pkcs1.h"
#include "transport/crypto/test_util.h"

using crypto_test::bytes;
using crypto_test::TempDir;
using crypto_test::to_hex;

namespace {

// A freshly generated key pair in a temp dir; only the public half is read.
class RsaKey {
 public:
  // Generates the private key, exports the public half as DER and splits that into algorithm and
  // key. A failing step leaves ok_ false, so tests must check ok() before they use the key.
  explicit RsaKey(int bits) {
    key_ = dir_.file("key.pem");
    ok_ = TempDir::run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:" + std::to_string(bits), "-out", key_}) == 0 &&
          TempDir::run({"openssl", "pkey", "-in", key_, "-pubout", "-outform", "DER", "-out",
                        dir_.file("pub.der")}) == 0;
    if (!ok_) return;
    ASN1 algorithm, key;
    ok_ = crypto_test::parse_public_key_info(crypto_test::read_file(dir_.file("pub.der")), &algorithm, &key);
    StringHolder oid;
    // This OID is rsaEncryption; it confirms that the file was split at the right place.
    ok_ = ok_ && algorithm.GetChild(0) && algorithm.GetChild(0)->GetOidText(oid) &&
          oid.Equals("1.2.840.113549.1.1.1");
    // An RSA public key is a sequence of the modulus followed by the exponent.
    params_.n = crypto_test::integer_bytes(key.GetChild(0));
    params_.e = crypto_test::integer_bytes(key.GetChild(1));
    ok_ = ok_ && !params_.n.IsEmpty() && !params_.e.IsEmpty();
  }

  bool ok() const { return ok_; }
  const RSAPublicParameters &params() const { return params_; }

  // A shared RSAImpl holding the public key.
  SharedRef<RSAImpl> Import(u32 bits) const {
    SharedRef<RSAImpl> rsa = CreateRSAImpl();
    // The size goes in before the key, because ImportPublicKey works with the current size. On
    // failure the caller gets an empty reference to test for.
    if (!rsa || !rsa->SetKeySize(bits) || !rsa->ImportPublicKey(params_)) return SharedRef<RSAImpl>();
    return rsa;
  }

  // Signs message with `openssl dgst -<digest> -sign`.
  std::vector<u8> Sign(const std::vector<u8> &message, const std::string &digest) const {
    // The file names are fixed, so each call overwrites the last message and signature; the result
    // is returned as bytes for that reason. A failed run returns an empty vector, which the size
    // checks in the tests catch.
    crypto_test::write_file(dir_.file("msg"), message);
    if (TempDir::run({"openssl", "dgst", "-" + digest, "-sign", key_, "-out", dir_.file("sig"),
                      dir_.file("msg")}) != 0) {
      return {};
    }
    return crypto_test::read_file(dir_.file("sig"));
  }

  // Signs the raw bytes with PKCS #1 v1.5 padding and no DigestInfo.
  std::vector<u8> SignRaw(const std::vector<u8> &data) const {
    crypto_test::write_file(dir_.file("raw"), data);
    if (TempDir::run({"openssl", "pkeyutl", "-sign", "-inkey", key_, "-in", dir_.file("raw"), "-out",
                      dir_.file("rawsig")}) != 0) {
      return {};
    }
    return crypto_test::read_file(dir_.file("rawsig"));
  }

 private:
  // Has to live as long as the object, since Sign and SignRaw still read the private key file from
  // it.
  TempDir dir_;
  std::string key_;
  bool ok_ = false;
  RSAPublicParameters params_;
};

// Keeps one key for the whole suite, because generating 2048-bit RSA keys is slow. The tests only
// call const methods on it, so they do not depend on the order they run in.
class RsaTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new RsaKey(2048); }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }

  static std::vector<u8> Message() {
    // The fixed seed gives the same 1000 bytes on every call and every run.
    std::mt19937 rng(1);
    std::vector<u8> m(1000);
    for (u8 &b : m) b = static_cast<u8>(rng());
    return m;
  }

  static ByteArray Digest(unsigned type, const std::vector<u8> &message) {
    SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(type);
    ByteArray digest;
    // EXPECT is used because the ASSERT macros return without a value and so cannot be used in a
    // function that returns a digest.
    EXPECT_TRUE(hash->ComputeHash(bytes(message), digest));
    return digest;
  }

  static RsaKey *key_;
};

RsaKey *RsaTest::key_ = nullptr;

TEST_F(RsaTest, SignaturesOfEveryDigestVerify) {
  ASSERT_TRUE(key_->ok());
  SharedRef<RSAImpl> rsa = key_->Import(2048);
  ASSERT_TRUE(rsa);
  std::vector<u8> message = Message();
  struct Case {
    unsigned type;
    const char *name;
  } cases[] = {{2, "md5"}, {3, "sha1"}, {4, "sha224"}, {5, "sha256"}, {6, "sha384"}, {7, "sha512"}};
  for (const Case &c : cases) {
    std::vector<u8> sig = key_->Sign(message, c.name);
    // 2048 / 8 = 256 bytes; an empty result from a failed Sign stops the test here.
    ASSERT_EQ(sig.size(), 256u) << c.name;
    SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(c.type);
    EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), Digest(c.type, message), bytes(sig), true), 1)
        << c.name;
    EXPECT_TRUE(RsaVerifyWithHashType(rsa.Get(), c.type, Digest(c.type, message), bytes(sig), true));
    // The other hash's digest of the same message does not match.
    unsigned other = c.type == 5 ? 7 : 5;
    // This hash object and digest agree with each other, so it is the signature alone that does
    // not fit them.
    SharedRef<HashAlgorithm> wrong = CreateHashAlgorithm(other);
    EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), wrong.Get(), Digest(other, message), bytes(sig), true), 0);
  }
}

TEST_F(RsaTest, AFlippedByteAnywhereFails) {
  ASSERT_TRUE(key_->ok());
  SharedRef<RSAImpl> rsa = key_->Import(2048);
  SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(5);
  std::vector<u8> message = Message();
  std::vector<u8> sig = key_->Sign(message, "sha256");
  ByteArray digest = Digest(5, message);
  // Shows that the untouched inputs verify; without this, the expected zeros below could come from
  // a broken setup.
  ASSERT_EQ(RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), digest, bytes(sig), true), 1);
  for (size_t i = 0; i < sig.size(); ++i) {
    std::vector<u8> bad = sig;
    // The flipped bit moves with the index: byte 0 has bit 0 changed, byte 9 has bit 1.
    bad[i] ^= static_cast<u8>(1u << (i % 8));
    EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), digest, bytes(bad), true), 0) << "byte " << i;
  }
  // Steps of 37 give 28 offsets from 0 to 27 * 37 = 999, so both the first and the last message
  // byte are covered.
  for (size_t i = 0; i < message.size(); i += 37) {
    std::vector<u8> bad = message;
    bad[i] ^= 0x80;
    EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), Digest(5, bad), bytes(sig), true), 0);
  }
  for (size_t i = 0; i < 32; ++i) {
    ByteArray bad;
    // bad needs bytes of its own: if it shared them with digest, the flips would pile up from one
    // round to the next.
    bad.CopyFrom(digest);
    *bad.ElementAt(static_cast<long>(i)) ^= 1;
    EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), bad, bytes(sig), true), 0);
  }
}

TEST_F(RsaTest, SignatureFormsAndRefusals) {
  ASSERT_TRUE(key_->ok());
  SharedRef<RSAImpl> rsa = key_->Import(2048);
  SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(5);
  std::vector<u8> message = Message();
  ByteArray digest = Digest(5, message);
  std::vector<u8> sig = key_->Sign(message, "sha256");

  // Leading zero bytes do not change the result.
  std::vector<u8> padded(3, 0);
  // Gives 259 bytes that stand for the same big-endian number as the 256-byte signature.
  padded.insert(padded.end(), sig.begin(), sig.end());
  EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), digest, bytes(padded), true), 1);
  EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), digest, ByteArray(), true), 0);
  EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), nullptr, digest, bytes(sig), true), 0);
  EXPECT_EQ(RsaVerifyPkcs1v15(nullptr, hash.Get(), digest, bytes(sig), true), 0);
  // A 20-byte digest for a SHA-256 object.
  ByteArray short_digest(digest, 0, 20);
  // The digest has to be as long as the hash object's own output, here 32 bytes.
  EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), short_digest, bytes(sig), true), 0);

  // The bare-digest form is accepted whichever form the caller asks for.
  std::vector<u8> raw = key_->SignRaw(std::vector<u8>(digest.GetData(), digest.GetData() + 32));
  ASSERT_EQ(raw.size(), 256u);
  EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), digest, bytes(raw), true), 1);
  // The reverse holds as well: a signature with the DigestInfo passes when the caller asks for the
  // bare form.
  EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), digest, bytes(sig), false), 1);
}

TEST_F(RsaTest, PublicOperationKeepsLeadingZeros) {
  ASSERT_TRUE(key_->ok());
  SharedRef<RSAImpl> rsa = key_->Import(2048);
  ByteArray out;
  // 1 to any power is 1, so the expected result is known without the private key: 255 zero bytes
  // and then 01, which is 510 zero digits and "01" in hex.
  ASSERT_TRUE(rsa->PublicOperation(bytes({1}), out));
  ASSERT_EQ(out.GetLength(), 256);
  EXPECT_EQ(to_hex(out), std::string(510, '0') + "01");
  std::vector<u8> too_long(257, 1);
  // Here the extra leading byte is 1 and not 0, so the number does not fit in 2048 bits.
  EXPECT_FALSE(rsa->PublicOperation(bytes(too_long), out));
}

// Follows one object through its states, so the order of the calls matters: no size, a size
// without a key, a loaded key, and a key dropped again.
TEST(Rsa, KeySizesAndImport) {
  RSAImpl rsa;
  struct Case {
    u32 bits;
    bool valid;
  } cases[] = {{384, true}, {16384, true}, {383, false}, {16392, false}, {1020, false}, {2048, true}};
  // 16392 is a multiple of 8 and fails on the upper limit alone, while 1020 is in range and fails
  // on 1020 % 8 = 4.
  for (const Case &c : cases) EXPECT_EQ(rsa.IsValidKeySize(c.bits), c.valid) << c.bits;
  EXPECT_FALSE(rsa.SetKeySize(1020));
  EXPECT_EQ(rsa.GetKeySize(), 0u);

  ByteArray out;
  EXPECT_FALSE(rsa.PublicOperation(bytes({1}), out));  // no key yet
  RSAPublicParameters params;
  // 64 bytes fill the 512 bits set below. The value need not be a real RSA modulus, as nothing is
  // computed with it.
  params.n = bytes(std::vector<u8>(64, 0xC5));
  EXPECT_FALSE(rsa.ImportPublicKey(params));  // no key size
  ASSERT_TRUE(rsa.SetKeySize(512));
  EXPECT_FALSE(rsa.ImportPublicKey(params));  // empty exponent
  params.e = bytes({1, 0, 1});
  ASSERT_TRUE(rsa.ImportPublicKey(params));
  EXPECT_TRUE(rsa.IsKeyLoaded());
  // Preparing again succeeds but forgets the key, even with the size unchanged.
  ASSERT_TRUE(rsa.PrepareKey(512));
  EXPECT_FALSE(rsa.IsKeyLoaded());
}

// 520 is an accepted key size, being a multiple of 8, but not a whole number of 32-bit words. The
// signature has 65 bytes while PublicOperation returns 17 words, or 68 bytes, and the expected
// verification result is 0.
TEST(Rsa, KeySizeNotAMultipleOf32BitsNeverVerifies) {
  RsaKey key(520);
  ASSERT_TRUE(key.ok());
  SharedRef<RSAImpl> rsa = key.Import(520);
  ASSERT_TRUE(rsa);
  std::vector<u8> message = {'h', 'i'};
  std::vector<u8> sig = key.Sign(message, "sha1");
  ASSERT_EQ(sig.size(), 65u);
  ByteArray out;
  ASSERT_TRUE(rsa->PublicOperation(bytes(sig), out));
  EXPECT_EQ(out.GetLength(), 68);  // 4 * ceil(520 / 32)
  SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(3);
  ByteArray digest;
  ASSERT_TRUE(hash->ComputeHash(bytes(message), digest));
  EXPECT_EQ(RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), digest, bytes(sig), true), 0);
}

// Offsets into hex count two digits per byte. The layout is 00 01, a run of ff, 00, then the
// optional DigestInfo and the digest.
TEST(Pkcs1, EncodedMessageLayout) {
  SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(5);
  ByteArray digest = bytes(std::vector<u8>(32, 0x5A)), em;
  ASSERT_TRUE(hash->EncodePkcs1v15(digest, 256, em, true));
  ASSERT_EQ(em.GetLength(), 256);
  std::string hex = to_hex(em);
  EXPECT_EQ(hex.substr(0, 6), "0001ff");
  // With the 19-byte DigestInfo prefix the run of ff is 256 - 3 - 19 - 32 = 202 bytes, or 404
  // digits, so the 00 separator is at digit 408.
  EXPECT_EQ(hex.substr(4, 404), std::string(404, 'f'));  // ps = 202
  EXPECT_EQ(hex.substr(408, 2), "00");
  EXPECT_EQ(hex.substr(410), "3031300d060960864801650304020105000420" + to_hex(digest));

  ASSERT_TRUE(hash->EncodePkcs1v15(digest, 256, em, false));
  hex = to_hex(em);
  // Without the prefix the run grows by 19 bytes to 221, or 442 digits.
  EXPECT_EQ(hex.substr(4, 442), std::string(442, 'f'));  // ps = 221
  EXPECT_EQ(hex.substr(446, 2), "00");
  EXPECT_EQ(hex.substr(448), to_hex(digest));

  // A key too short for the DigestInfo: ps becomes 8 and the message
  // outgrows k.
  SharedRef<HashAlgorithm> sha512 = CreateHashAlgorithm(7);
  ByteArray d512 = bytes(std::vector<u8>(64, 1));
  ASSERT_TRUE(sha512->EncodePkcs1v15(d512, 48, em, true));
  // 83 is the 19-byte prefix plus the 64-byte digest; with 8 bytes of ff and 3 fixed bytes the
  // total is 94, although 48 was asked for.
  EXPECT_EQ(em.GetLength(), 83 + 8 + 3);
  // A 64-byte digest does not belong to a SHA-256 object, so the encoding is refused.
  EXPECT_FALSE(hash->EncodePkcs1v15(d512, 256, em, true));
}

}  // namespace
