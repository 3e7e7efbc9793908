/*
 * Tests the HashAlgorithm classes through their common interface, with one table holding the type
 * number, digest size, object identifier and known digest of each algorithm. Objects come mostly
 * from the factory and are fed directly, in pieces or through ComputeHash, and the hex of the
 * result is compared. The digest cores have a test of their own, so the weight here is on
 * dispatch, offsets, null data and shared ownership.
 */
#include "transport/crypto/hash_algorithm.h"

#include <gtest/gtest.h>

#include <string>

#include "transport/crypto/test_util.h"

using crypto_test::to_hex;

namespace {

const u8 *text(const char *s) { return reinterpret_cast<const u8 *>(s); }

struct Algorithm {
  unsigned type;
  size_t size;
  const char *oid;
  const char *abc;  // digest of "abc"
};

// Kept in type order without gaps, because later tests index it by type minus one: entry 4 is
// SHA-256, type 5.
const Algorithm kAlgorithms[] = {
    {1, 16, "1.2.840.113549.2.2", "da853b0d3f88d99b30283a69e6ded6bb"},
    {2, 16, "1.2.840.113549.2.5", "900150983cd24fb0d6963f7d28e17f72"},
    {3, 20, "1.3.14.3.2.26", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {4, 28, "2.16.840.1.101.3.4.2.4", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {5, 32, "2.16.840.1.101.3.4.2.1", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {6, 48, "2.16.840.1.101.3.4.2.2",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {7, 64, "2.16.840.1.101.3.4.2.3",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
};

TEST(HashAlgorithm, FactoryTable) {
  EXPECT_FALSE(CreateHashAlgorithm(0));
  EXPECT_FALSE(CreateHashAlgorithm(8));
  EXPECT_EQ(GetHashAlgorithmOid(nullptr), nullptr);
  for (const Algorithm &a : kAlgorithms) {
    SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(a.type);
    ASSERT_TRUE(hash) << a.type;
    EXPECT_EQ(hash->GetAlgorithmId(), a.type);
    EXPECT_EQ(hash->GetHashSize(), a.size);
    EXPECT_STREQ(GetHashAlgorithmOid(hash.Get()), a.oid);
    // Ready for data straight from the factory.
    hash->HashCore(text("abc"), 0, 3);
    // With length 0 the null pointer is never used; the call just finishes what HashCore absorbed.
    EXPECT_EQ(hash->HashFinal(nullptr, 0, 0), HASH_OK);
    EXPECT_EQ(to_hex(hash->GetHash(), a.size), a.abc) << a.type;
  }
}

TEST(HashAlgorithm, PiecesAndOffsetsMatchComputeHash) {
  const char *message = "xxThe quick brown fox jumps over the lazy dog, many times over and over";
  // The two leading x characters are skipped by offset 2 and must not affect the digest.
  size_t length = strlen(message) - 2;
  for (const Algorithm &a : kAlgorithms) {
    SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(a.type);
    // Stored as a string, because the object's digest buffer is reused by the second run.
    std::string whole = to_hex(hash->ComputeHash(text(message), 2, length), a.size);
    hash->Initialize();
    hash->HashCore(text(message), 2, 10);
    hash->HashCore(nullptr, 0, 5);  // absorbs nothing
    hash->HashCore(text(message), 12, 30);
    // The earlier pieces took 10 bytes from offset 2 and 30 from offset 12, so 40 are done and the
    // rest starts at 42.
    EXPECT_EQ(hash->HashFinal(text(message), 42, length - 40), HASH_OK);
    EXPECT_EQ(to_hex(hash->GetHash(), a.size), whole) << a.type;
  }
}

TEST(HashAlgorithm, ComputeHashWithoutDataStartsNothing) {
  SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(5);
  hash->HashCore(text("ab"), 0, 2);
  // Null data is refused before Initialize, so the absorbed "ab" survives and adding "c" gives the
  // digest of "abc".
  EXPECT_EQ(hash->ComputeHash(nullptr, 0, 3), nullptr);
  hash->HashFinal(text("c"), 0, 1);
  EXPECT_EQ(to_hex(hash->GetHash(), 32), kAlgorithms[4].abc);
}

TEST(HashAlgorithm, ComputeHashOfByteArrays) {
  SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(3);
  ByteArray in, out;
  ASSERT_TRUE(in.Assign(3, "abc"));
  ASSERT_TRUE(hash->ComputeHash(in, out));
  EXPECT_EQ(to_hex(out), kAlgorithms[2].abc);
  ByteArray empty;
  // An array without storage counts as a message of no bytes, not as an error. Reusing the object
  // also shows that the earlier "abc" is discarded.
  ASSERT_TRUE(hash->ComputeHash(empty, out));
  EXPECT_EQ(to_hex(out), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(HashAlgorithm, SharedHoldersConvertToTheBase) {
  SharedRef<HashAlgorithmSHA2> sha = MakeShared<HashAlgorithmSHA2>(48);
  SharedRef<HashAlgorithm> base = sha;
  // Converting to the base type joins the same control block, so both holders count towards one
  // lifetime.
  EXPECT_EQ(base.Control()->UseCount(), 2);
  EXPECT_STREQ(GetHashAlgorithmOid(base.Get()), "2.16.840.1.101.3.4.2.2");
  // 20 bytes is no size this class supports, so the object has number 0 and no identifier, while
  // finishing still reports success.
  HashAlgorithmSHA2 odd(20);
  EXPECT_EQ(odd.GetAlgorithmId(), 0u);
  EXPECT_EQ(odd.HashFinal(text("a"), 0, 1), HASH_OK);
  EXPECT_EQ(GetHashAlgorithmOid(&odd), nullptr);
}

}  // namespace
