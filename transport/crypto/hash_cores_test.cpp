/*
 * Tests the MD2, MD5 and SHA-2 cores directly, below the HashAlgorithm classes. A table wraps each
 * core as a function from message pieces to a hex digest, so the same loops can run published
 * vectors, different ways of cutting a message and comparisons with libcrypto over all of them.
 * Further tests call the cores by name for what the wrapper hides: argument checks, one-shot
 * calls, resuming from a saved state and agreement between the two SHA-256 block functions.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "transport/crypto/md2.h"
#include "transport/crypto/md5.h"
#include "transport/crypto/sha256.h"
#include "transport/crypto/sha256_impl.h"
#include "transport/crypto/sha512.h"
#include "transport/crypto/test_util.h"

using crypto_test::to_hex;

namespace {

// One digest core behind a common face: feed pieces, then finish.
struct Core {
  const char *name;
  size_t size;
  const EVP_MD *(*reference)();  // none for MD2
  // Takes the message as a list so that a test controls where the updates are cut; no pieces at
  // all means the empty message.
  std::function<std::string(const std::vector<std::string> &pieces)> digest;
};

// The core's functions are template arguments, so one body serves four digests. SHA-224 and
// SHA-256 pass the same context and update with different init and final functions, as do SHA-384
// and SHA-512.
template <class Ctx, int (*Init)(Ctx *), int (*Update)(Ctx *, const void *, size_t),
          int (*Final)(Ctx *, void *, size_t), size_t Size>
std::string sha_digest(const std::vector<std::string> &pieces) {
  Ctx ctx;
  Init(&ctx);
  for (const std::string &p : pieces) EXPECT_EQ(Update(&ctx, p.data(), p.size()), HASH_OK);
  u8 out[Size];
  EXPECT_EQ(Final(&ctx, out, Size), HASH_OK);
  return to_hex(out, Size);
}

std::string md5_digest(const std::vector<std::string> &pieces) {
  md5_context ctx;
  MD5Init(&ctx);
  for (const std::string &p : pieces) MD5Update(&ctx, p.data(), p.size());
  u8 out[16];
  // This form takes no buffer size, so out must have room for 16 bytes.
  EXPECT_EQ(MD5Final16(&ctx, out), HASH_OK);
  return to_hex(out, 16);
}

std::string md2_digest(const std::vector<std::string> &pieces) {
  md2_context ctx;
  MD2Init(&ctx);
  for (const std::string &p : pieces) MD2Update(&ctx, p.data(), p.size());
  u8 out[16];
  EXPECT_EQ(MD2Final(&ctx, out, sizeof(out)), HASH_OK);
  return to_hex(out, 16);
}

const Core kCores[] = {
    {"MD2", 16, nullptr, md2_digest},
    {"MD5", 16, EVP_md5, md5_digest},
    {"SHA-224", 28, EVP_sha224, sha_digest<sha256_context, sha224_init, sha256_update, sha224_final, 28>},
    {"SHA-256", 32, EVP_sha256, sha_digest<sha256_context, sha256_init, sha256_update, sha256_final, 32>},
    {"SHA-384", 48, EVP_sha384, sha_digest<sha512_context, sha384_init, sha512_update, sha384_final, 48>},
    {"SHA-512", 64, EVP_sha512, sha_digest<sha512_context, sha512_init, sha512_update, sha512_final, 64>},
};

const Core &core(const std::string &name) {
  for (const Core &c : kCores) {
    if (name == c.name) return c;
  }
  // There is no core to return a reference to, so a misspelt name in a test ends the run instead
  // of testing something else.
  abort();
}

// These 56 bytes plus one marker byte and an 8-byte length make 65, one more than a 64-byte block,
// so the padding spills into a second block.
const char kTwoBlock[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// These 112 bytes do the same for 128-byte blocks: with one marker byte and a 16-byte length they
// make 129.
const char kFourBlock[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Must stay above kVectors, whose entries copy it: within one source file, globals that need
// run-time initialisation are set up in order of definition.
const std::string kDigits80 = [] {
  std::string s;
  for (int i = 0; i < 8; ++i) s += "1234567890";
  return s;
}();

struct Vector {
  const char *core;
  std::string message;
  const char *digest;
};

// FIPS 180-4 examples, the RFC 1321 and RFC 1319 test suites.
const Vector kVectors[] = {
    {"SHA-224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"SHA-224", kTwoBlock, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"SHA-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-256", kTwoBlock, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA-256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA-384", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA-384", kFourBlock,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"SHA-512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA-512", kFourBlock,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
     "c7d329eeb6dd26545e96e55b874be909"},
    {"SHA-512", kTwoBlock,
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca0"
     "31ad85c7a71dd70354ec631238ca3445"},
    {"MD5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5", kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5", kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
    {"MD2", "", "8350e5a3e24c153df2275c9f80692773"},
    {"MD2", "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {"MD2", "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {"MD2", "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {"MD2", "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
    {"MD2", kAlnum, "da33def2a42df13975352846c30338cd"},
    {"MD2", kDigits80, "d5976f79d83d3a0dc9806c3c66f3efd8"},
};

std::vector<std::string> split(const std::string &message, size_t piece) {
  std::vector<std::string> pieces;
  // The last piece may be shorter, as substr stops at the end: 1000 bytes in pieces of 300 give
  // 300, 300, 300 and 100. An empty message gives no pieces.
  for (size_t pos = 0; pos < message.size(); pos += piece) pieces.push_back(message.substr(pos, piece));
  return pieces;
}

TEST(HashCores, StandardVectors) {
  for (const Vector &v : kVectors) {
    EXPECT_EQ(core(v.core).digest({v.message}), v.digest) << v.core << " of \"" << v.message << "\"";
  }
}

TEST(HashCores, PiecesAcrossBlockBordersGiveTheSameDigest) {
  // A fixed seed gives the same message on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string message(1000, '\0');
  for (char &c : message) c = static_cast<char>(rng());
  for (const Core &c : kCores) {
    std::string whole = c.digest({message});
    // The sizes sit just below, at and above the block sizes 16, 64 and 128. 55 and 111 are the
    // longest messages whose padding still fits in one block: 55 + 1 + 8 = 64 and 111 + 1 + 16 =
    // 128.
    for (size_t piece : {1, 3, 15, 16, 17, 55, 63, 64, 65, 111, 127, 128, 129, 300}) {
      EXPECT_EQ(c.digest(split(message, piece)), whole) << c.name << " in pieces of " << piece;
    }
    // The loop above compares a core only with itself; these known digests, fed one byte at a
    // time, also tie piecewise input to the right answer.
    for (const Vector &v : kVectors) {
      if (v.core == std::string(c.name)) {
        EXPECT_EQ(c.digest(split(v.message, 1)), v.digest) << c.name;
      }
    }
  }
}

TEST(HashCores, EveryLengthAroundTheBlocksMatchesLibcrypto) {
  std::mt19937 rng(11);
  std::string data(300, '\0');
  for (char &c : data) c = static_cast<char>(rng());
  std::vector<std::string> messages;
  // Lengths 0 to 300 cross the 64-byte border four times and the 128-byte border twice, so each
  // possible fill of the last block occurs.
  for (size_t n = 0; n <= data.size(); ++n) messages.push_back(data.substr(0, n));
  // A long message checks the length count and many blocks in a row. It is exactly 15625 blocks of
  // 64 bytes, so there the padding needs a block of its own.
  messages.push_back(std::string(1000000, 'a'));
  for (const Core &c : kCores) {
    if (!c.reference) continue;
    for (const std::string &m : messages) {
      u8 expect[EVP_MAX_MD_SIZE];
      unsigned n = 0;
      ASSERT_EQ(EVP_Digest(m.data(), m.size(), expect, &n, c.reference(), nullptr), 1);
      // A size mismatch would mean the table pairs a core with the wrong reference.
      ASSERT_EQ(n, c.size);
      EXPECT_EQ(c.digest({m}), to_hex(expect, n)) << c.name << " of " << m.size() << " bytes";
    }
  }
}

// The libcrypto comparison covers whichever block function this machine
// runs; this one ties the other to it.
TEST(HashCores, BothSha256BlockFunctionsAgree) {
  std::mt19937 rng(13);
  std::vector<u8> blocks(64 * 50);
  for (u8 &b : blocks) b = static_cast<u8>(rng());
  sha256_context ctx;
  sha256_init(&ctx);
  u32 portable[8];
  // The starting state is saved before the transform changes it, so both functions begin from the
  // same eight words.
  memcpy(portable, ctx.h, sizeof(portable));
  sha256_blocks_portable(portable, blocks.data(), 50);
  sha256_transform(&ctx, blocks.data(), 50);
  EXPECT_EQ(memcmp(portable, ctx.h, sizeof(portable)), 0);
  // The first comparison has already run by now. The direct call below must be skipped, since a
  // processor without these instructions cannot execute it.
  if (!sha256_hw_supported()) GTEST_SKIP() << "no SHA extensions on this processor";
  // The context has moved on by 50 blocks and has to return to the initial state first.
  sha256_init(&ctx);
  sha256_blocks_hw(ctx.h, blocks.data(), 50);
  EXPECT_EQ(memcmp(portable, ctx.h, sizeof(portable)), 0);
}

TEST(HashCores, OutputSizeAndPointerChecks) {
  u8 out[64];
  // A fill value that makes a write visible: after the refused call the first byte must still be
  // 0xEE.
  memset(out, 0xEE, sizeof(out));
  sha256_context c256;
  sha256_init(&c256);
  EXPECT_EQ(sha256_final(&c256, out, 31), HASH_E_SHORT);
  EXPECT_EQ(out[0], 0xEE);
  // Each successful finish in this test follows a fresh init or a refused call, while the pointer
  // and size checks give their codes whatever state the context is in.
  sha224_init(&c256);
  EXPECT_EQ(sha224_final(&c256, out, 28), HASH_OK);
  EXPECT_EQ(sha256_final(nullptr, out, 32), HASH_E_NULL);
  EXPECT_EQ(sha256_final(&c256, nullptr, 32), HASH_E_NULL);
  EXPECT_EQ(sha256_init(nullptr), HASH_E_NULL);

  sha512_context c512;
  sha384_init(&c512);
  EXPECT_EQ(sha384_final(&c512, out, 47), HASH_E_SHORT);
  sha384_init(&c512);
  EXPECT_EQ(sha384_final(&c512, out, 48), HASH_OK);
  EXPECT_EQ(sha512_final(&c512, out, 63), HASH_E_SHORT);
  // A null message is an error in the one-shot form even with length 0; an empty message needs a
  // real pointer.
  EXPECT_EQ(sha512(nullptr, 0, out, 64), HASH_E_NULL);

  md5_context m5;
  MD5Init(&m5);
  EXPECT_EQ(MD5Final(&m5, out, 15), HASH_E_SHORT);
  EXPECT_EQ(MD5Final(&m5, out, 16), HASH_OK);
  EXPECT_EQ(MD5Init(nullptr), HASH_E_NULL);
  md2_context m2;
  MD2Init(&m2);
  EXPECT_EQ(MD2Final(&m2, out, 15), HASH_E_SHORT);
  EXPECT_EQ(MD2Final(nullptr, out, 16), HASH_E_NULL);
}

TEST(HashCores, UpdateWithoutDataLeavesTheContext) {
  sha256_context ctx, before;
  sha256_init(&ctx);
  // Some bytes are absorbed first, so the snapshot holds a partly filled block that a refused
  // update must leave alone.
  sha256_update(&ctx, "abc", 3);
  before = ctx;
  EXPECT_EQ(sha256_update(&ctx, nullptr, 5), HASH_E_NULL);
  EXPECT_EQ(memcmp(&ctx, &before, sizeof(ctx)), 0);
  sha512_context c512;
  sha512_init(&c512);
  EXPECT_EQ(sha512_update(&c512, nullptr, 1), HASH_E_NULL);
  EXPECT_EQ(sha512_update(nullptr, "a", 1), HASH_E_NULL);
}

TEST(HashCores, OneShotAndInitialStateForms) {
  u8 a[32], b[32];
  // The digest size itself is a large enough buffer.
  ASSERT_EQ(sha256("abc", 3, a, sizeof(a)), HASH_OK);
  EXPECT_EQ(to_hex(a, 32), core("SHA-256").digest({"abc"}));
  ASSERT_EQ(sha224("abc", 3, a, 28), HASH_OK);
  EXPECT_EQ(to_hex(a, 28), core("SHA-224").digest({"abc"}));
  u8 c[64];
  ASSERT_EQ(sha384("abc", 3, c, 48), HASH_OK);
  EXPECT_EQ(to_hex(c, 48), core("SHA-384").digest({"abc"}));

  // Continuing from a saved state gives the digest of the whole message.
  sha256_context ctx, resumed;
  sha256_init(&ctx);
  // Exactly one block, so its bytes are fully worked into ctx.h. Bytes still waiting in a partial
  // block are not part of that state and would be lost.
  std::string block(64, 'x');
  sha256_update(&ctx, block.data(), block.size());
  sha256_init_state(&resumed, ctx.h);
  // The padding includes the message length, so the resumed context must also know about the first
  // 64 bytes: the final length is 64 + 4 = 68.
  resumed.total = ctx.total;
  sha256_update(&resumed, "tail", 4);
  sha256_final(&resumed, a, sizeof(a));
  ASSERT_EQ(sha256((block + "tail").data(), 68, b, sizeof(b)), HASH_OK);
  EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));

  // These are the standard MD5 starting words, so beginning from them must match MD5Init and give
  // the usual digest of "abc".
  u32 state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  md5_context m5;
  MD5InitState(&m5, state);
  MD5Update(&m5, "abc", 3);
  MD5Final16(&m5, a);
  EXPECT_EQ(to_hex(a, 16), "900150983cd24fb0d6963f7d28e17f72");
  MD5Init(&m5);
  // A length of -1 adds nothing; otherwise the digest after the next update would not be that of
  // "abc".
  MD5Update(&m5, "abc", -1);
  MD5Update(&m5, "abc", 3);
  MD5Final16(&m5, a);
  EXPECT_EQ(to_hex(a, 16), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
