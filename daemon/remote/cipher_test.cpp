// Session ciphers against the published vectors and libcrypto, and their
// tail and key-folding rules.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <string>
#include <vector>

#include "daemon/remote/aes256.h"
#include "daemon/remote/blowfish.h"
#include "transport/streams/scramble.h"

namespace {

// Checks the two ciphers in three ways: against published vectors, against libcrypto with random
// keys, and against their own rules for tails, long passwords and round trips. Aes256 gets raw
// keys through FixedKeySource, because a password is folded first; Blowfish takes a
// zero-terminated password, so its keys cannot hold a zero byte. Blowfish reads its halves
// little-endian, so data compared with outside results are reversed in groups of four bytes before
// and after. Random data come from fixed seeds, so a failing case comes back on the next run.
std::vector<u8> Hex(const std::string &hex) {
  std::vector<u8> out;
  // The bound i + 1 leaves out a last digit that has no partner.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Raw key bytes given to the cipher instead of a password.
class FixedKeySource : public CipherKeySource {
 public:
  explicit FixedKeySource(std::vector<u8> key) : key_(std::move(key)) {}
  void FillKey(u32, u32, u8 *key, u32 keyLength) override {
    // A key shorter than keyLength is repeated; an empty one would divide by zero.
    for (u32 i = 0; i < keyLength; ++i) key[i] = key_[i % key_.size()];
  }
  void KeyChanged(const char *) override { ++changes; }
  int changes = 0;

 private:
  std::vector<u8> key_;
};

TEST(Aes256, Fips197Vector) {
  FixedKeySource source(Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  Aes256 aes;
  aes.SetKeySource(&source);
  aes.SetKeyFromSource(0, 0);
  // KeyChanged is meant for passwords, so a key taken from the source must not trigger it.
  EXPECT_EQ(source.changes, 0);
  std::vector<u8> block = Hex("00112233445566778899aabbccddeeff");
  // Input and output are the same array, so this also checks that a block can be transformed in
  // place.
  aes.EncryptBlock(block.data(), block.data());
  EXPECT_EQ(block, Hex("8ea2b7ca516745bfeafc49904b496089"));
  aes.DecryptBlock(block.data(), block.data());
  EXPECT_EQ(block, Hex("00112233445566778899aabbccddeeff"));
}

TEST(Blowfish, PublishedVectorsWithLittleEndianHalves) {
  struct Case {
    std::string key, plain, cipher;
  } cases[] = {
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
  };
  // Reverses each 4-byte half, so 424c4f57 becomes 574f4c42. Doing it twice gives the original, so
  // the same function serves for input and output.
  auto swap_halves = [](std::vector<u8> v) {
    std::reverse(v.begin(), v.begin() + 4);
    std::reverse(v.begin() + 4, v.end());
    return v;
  };
  for (const auto &c : cases) {
    std::vector<u8> key = Hex(c.key);
    // Of the five keys this drops just the second, which has seven zero bytes.
    if (std::find(key.begin(), key.end(), 0) != key.end()) continue;  // a password has no NUL
    key.push_back(0);
    Blowfish bf;
    bf.SetKey(reinterpret_cast<const char *>(key.data()));
    std::vector<u8> block = swap_halves(Hex(c.plain));
    bf.Encrypt(block.data(), 8);
    EXPECT_EQ(swap_halves(block), Hex(c.cipher)) << c.key;
  }
  // "abcdefghijklmnopqrstuvwxyz" over 424c4f5746495348.
  Blowfish bf;
  bf.SetKey("abcdefghijklmnopqrstuvwxyz");
  std::vector<u8> block = swap_halves(Hex("424c4f5746495348"));
  bf.Encrypt(block.data(), 8);
  EXPECT_EQ(swap_halves(block), Hex("324ed0fef413a203"));
}

// libcrypto's ECB over whole blocks.
std::vector<u8> OpenSslEcb(const EVP_CIPHER *cipher, const std::vector<u8> &key,
                           const std::vector<u8> &in) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // The first init names the cipher alone, so that the key length can be set before the key is
  // loaded by the second. Blowfish needs this, as its key length varies.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr), 1);
  // With padding on, libcrypto would add a whole block to input that already ends on a block
  // boundary.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<u8> out(in.size() + 16);
  int len = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &tail), 1);
  out.resize(static_cast<size_t>(len + tail));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(Aes256, MatchesLibcryptoForRandomKeys) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // One to five blocks, with no tail, since plain ECB has nothing to compare a tail with.
    std::vector<u8> key(32), data(16 * (1 + round % 5));
    for (u8 &b : key) b = static_cast<u8>(rng());
    for (u8 &b : data) b = static_cast<u8>(rng());
    FixedKeySource source(key);
    Aes256 aes;
    aes.SetKeySource(&source);
    aes.SetKeyFromSource(1, 2);
    std::vector<u8> ours = data;
    aes.Encrypt(ours.data(), static_cast<u32>(ours.size()));
    EXPECT_EQ(ours, OpenSslEcb(EVP_aes_256_ecb(), key, data));
  }
}

TEST(Blowfish, MatchesLibcryptoForPasswordsOf1To72Bytes) {
  OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Blowfish sits in OpenSSL 3's legacy provider. Loading a provider by hand stops the default one
  // from loading by itself, so it is loaded here as well.
  OSSL_PROVIDER *base = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER *bf = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
  if (!bf) GTEST_SKIP() << "libcrypto's legacy provider is not available";
  std::mt19937 rng(11);
  for (size_t n = 1; n <= 72; ++n) {
    std::string password(n, 'x');
    // Values run from 1 to 255; a zero would end the password early for SetKey, while libcrypto
    // would still use all n bytes.
    for (char &c : password) c = static_cast<char>(1 + rng() % 255);
    std::vector<u8> data(8 * (1 + n % 4));
    for (u8 &b : data) b = static_cast<u8>(rng());
    Blowfish cipher;
    cipher.SetKey(password.c_str());
    std::vector<u8> ours = data;
    // Turns libcrypto's big-endian halves into the order Blowfish reads here; the second loop
    // turns the result back.
    for (size_t i = 0; i < ours.size(); i += 4) std::reverse(ours.begin() + i, ours.begin() + i + 4);
    cipher.Encrypt(ours.data(), static_cast<u32>(ours.size()));
    for (size_t i = 0; i < ours.size(); i += 4) std::reverse(ours.begin() + i, ours.begin() + i + 4);
    EXPECT_EQ(ours, OpenSslEcb(bf, std::vector<u8>(password.begin(), password.end()), data)) << n;
  }
  EVP_CIPHER_free(bf);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(base);
}

// Encrypt and Decrypt may run on the AES instructions; the block functions
// are the table form. Both must agree block for block.
TEST(Aes256, InstructionAndTableFormsAgree) {
  std::mt19937 random(11);
  for (int k = 0; k < 8; ++k) {
    // Lengths of 1 to 40 cover passwords both shorter and longer than the 32-byte key.
    std::string password(1 + random() % 40, ' ');
    for (char &c : password) c = static_cast<char>(33 + random() % 90);
    Aes256 aes;
    aes.SetKey(password.c_str());
    // Nine whole blocks, because the block functions have no tail rule to compare with.
    std::vector<u8> data(16 * 9);
    for (u8 &b : data) b = static_cast<u8>(random());
    std::vector<u8> bulk = data, table = data;
    aes.Encrypt(bulk.data(), static_cast<u32>(bulk.size()));
    for (size_t i = 0; i < table.size(); i += 16) aes.EncryptBlock(&table[i], &table[i]);
    EXPECT_EQ(bulk, table) << password;
    aes.Decrypt(bulk.data(), static_cast<u32>(bulk.size()));
    for (size_t i = 0; i < table.size(); i += 16) aes.DecryptBlock(&table[i], &table[i]);
    EXPECT_EQ(bulk, data) << password;
    EXPECT_EQ(table, data) << password;
  }
}

TEST(Ciphers, RoundTripEveryLengthUpTo40) {
  Aes256 aes;
  aes.SetKey("session password");
  Blowfish bf;
  bf.SetKey("session password");
  for (ICipher *cipher : {static_cast<ICipher *>(&aes), static_cast<ICipher *>(&bf)}) {
    for (u32 len = 0; len <= 40; ++len) {
      std::vector<u8> data(len);
      for (u32 i = 0; i < len; ++i) data[i] = static_cast<u8>(i * 37 + 1);
      std::vector<u8> work = data;
      EXPECT_EQ(cipher->Encrypt(work.data(), len), 0);
      // An AES tail of exactly 8 bytes is scrambled 8 mod 8 = 0 bytes: as is.
      const bool passed_as_is = len == 0 || (cipher == &aes && len == 8);
      if (!passed_as_is) {
        EXPECT_NE(work, data) << len;
      }
      EXPECT_EQ(cipher->Decrypt(work.data(), len), 0);
      EXPECT_EQ(work, data) << len;
    }
  }
}

TEST(Ciphers, TailRules) {
  // AES: a 10-byte buffer gets its first 2 bytes scrambled at position 0.
  Aes256 aes;
  aes.SetKey("k");
  std::vector<u8> ten(10, 0x55), expected = ten;
  // 10 mod 8 is 2, so the other 8 bytes stay as they were.
  XorScrambleBuffer(expected.data(), 0, 2);
  aes.Encrypt(ten.data(), 10);
  EXPECT_EQ(ten, expected);
  // A 28-byte buffer: one block, then 4 of the 12 tail bytes scrambled.
  std::vector<u8> buf(28, 0x11), copy = buf;
  aes.Encrypt(buf.data(), 28);
  // The tail is 28 - 16 = 12 bytes and 12 mod 8 is 4. The position starts again at 0 instead of
  // going on from 16.
  XorScrambleBuffer(copy.data() + 16, 0, 4);
  EXPECT_TRUE(std::equal(buf.begin() + 16, buf.end(), copy.begin() + 16));

  // Blowfish: a 5-byte buffer is scrambled at the first sub-key's value.
  Blowfish bf;
  bf.SetKey("k");
  std::vector<u8> probe(8, 0);
  bf.Encrypt(probe.data(), 8);  // unrelated: only to show keying took effect
  std::vector<u8> five(5, 0x33);
  std::vector<u8> five_copy = five;
  // Shorter than one block of 8, so the tail path runs alone.
  bf.Encrypt(five.data(), 5);
  EXPECT_NE(five, five_copy);
  bf.Decrypt(five.data(), 5);
  EXPECT_EQ(five, five_copy);

  std::vector<u8> empty;
  // data() of an empty vector may be null, so length 0 must not touch the buffer.
  aes.Encrypt(empty.data(), 0);
  bf.Encrypt(empty.data(), 0);
}

TEST(Ciphers, KeyFolding) {
  // Blowfish: passwords equal in their first 72 bytes give one key.
  const std::string base(72, 'p');
  Blowfish a, b;
  // The passwords differ from byte 73 on, past the 18 sub-keys of 4 bytes that the password is
  // mixed into.
  a.SetKey((base + "tail one").c_str());
  b.SetKey((base + "other").c_str());
  u8 x[8] = {1, 2, 3, 4, 5, 6, 7, 8}, y[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  a.Encrypt(x, 8);
  b.Encrypt(y, 8);
  EXPECT_EQ(memcmp(x, y, 8), 0);
  // AES: bytes that XOR to the same 32 bytes give one key.
  Aes256 c, d;
  c.SetKey((std::string(32, 'q') + "a").c_str());  // byte 0 folds to 'q' ^ 'a'
  // The same key folded by hand: 'q' ^ 'a' is 0x71 ^ 0x61 = 0x10, then 31 times 'q'. The first
  // byte is not zero, so the C string keeps its full 32 bytes.
  d.SetKey((std::string(1, 'q' ^ 'a') + std::string(31, 'q')).c_str());
  u8 p[16] = {}, q[16] = {};
  c.Encrypt(p, 16);
  d.Encrypt(q, 16);
  EXPECT_EQ(memcmp(p, q, 16), 0);
}

}  // namespace
