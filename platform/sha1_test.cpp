/*
 * Checks SHA-1 against known digests by several routes: the one-shot form, the incremental context
 * fed in many piece sizes, and the bare block functions on messages padded here. The eight-lane
 * compression is compared with the portable block function, which the same vectors check on its
 * own. Tests that need processor extensions skip where those are absent.
 */
#include "platform/sha1.h"

#include "platform/sha1_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Reads exactly SHA1_DIGEST_SIZE bytes, high nibble first, in lower case so that the result
// compares equal to the strings in the vector table.
std::string hex(const u8 *digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < SHA1_DIGEST_SIZE; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// Feeds the message in pieces of the given sizes, repeated; size 0 means one call.
std::string digest_in_pieces(const std::string &message, const std::vector<size_t> &pieces) {
  sha1_context ctx;
  sha1_init(&ctx);
  size_t pos = 0, next = 0;
  // An empty message never enters the loop, so it goes from init straight to final without an
  // update.
  while (pos < message.size()) {
    // The size list is cycled and must not be empty. With {55, 1}, a 65-byte message is fed as 55,
    // 1 and then 9, the second 55 being cut to what is left.
    size_t n = pieces[next++ % pieces.size()];
    // The next line clips this to the remainder, so {split, 0} means split bytes and then all the
    // rest.
    if (n == 0) n = message.size();
    n = std::min(n, message.size() - pos);
    sha1_update(&ctx, message.data() + pos, n);
    pos += n;
    // A block is compressed as soon as it fills: after 64 bytes buffered is 0 and blocks is 1, not
    // 64 and 0.
    EXPECT_LT(ctx.buffered, SHA1_BLOCK_SIZE);
    EXPECT_EQ(ctx.blocks, pos / SHA1_BLOCK_SIZE);
  }
  sha1_final(&ctx);
  return hex(sha1_result(&ctx));
}

struct Vector {
  const char *what;
  std::string message;
  const char *digest;
};

// The lengths sit around the padding limits. 55 bytes plus 0x80 and the 8-byte length fill one
// block exactly, while 56 bytes need a second; 119 and 120 repeat that step one block later.
std::vector<Vector> vectors() {
  return {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {"55 a", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {"56 a", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {"63 a", std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {"64 a", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {"65 a", std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {"119 a", std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {"120 a", std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
      {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
}

TEST(Sha1, FipsAndBoundaryVectorsInEveryFeedPattern) {
  // One call, byte by byte, and pieces straddling the padding and block
  // boundaries (a lone piece of n, then the rest in pieces of n, n+1, ...).
  const std::vector<std::vector<size_t>> patterns = {
      {0}, {1}, {55, 1}, {56, 8}, {63, 1}, {64}, {65}, {55, 56, 63, 64, 65}, {3, 61, 64, 7},
  };
  for (const Vector &v : vectors()) {
    u8 one_shot[SHA1_DIGEST_SIZE];
    sha1_digest(v.message.data(), v.message.size(), one_shot);
    EXPECT_EQ(hex(one_shot), v.digest) << v.what;
    for (const auto &pattern : patterns) {
      EXPECT_EQ(digest_in_pieces(v.message, pattern), v.digest) << v.what << " first piece " << pattern[0];
    }
    for (size_t split : {55, 56, 63, 64, 65}) {
      // A split equal to the length is kept; the first piece is then the whole message and the 0
      // is never reached.
      if (split > v.message.size()) continue;
      EXPECT_EQ(digest_in_pieces(v.message, {split, 0}), v.digest) << v.what << " split at " << split;
    }
  }
}

// The digest of message through one block function, padded here.
std::string digest_with(void (*blocks_fn)(u32 *, const u8 *, size_t), const std::string &message) {
  std::vector<u8> padded(message.begin(), message.end());
  // Zeros follow until 8 bytes are left in the block. A 55-byte message is at 56 after this byte
  // and needs none; a 56-byte one is at 57, takes 63 zeros and ends up as two blocks.
  padded.push_back(0x80);
  while (padded.size() % SHA1_BLOCK_SIZE != 56) padded.push_back(0);
  // Taken from message, because padded has already grown past the message's length.
  const u64 bits = static_cast<u64>(message.size()) * 8;
  // The length goes in big-endian, top byte first, and completes the last block.
  for (int shift = 56; shift >= 0; shift -= 8) padded.push_back(static_cast<u8>(bits >> shift));
  // The standard SHA-1 starting state, set here because the block functions only update the state
  // they are given.
  u32 h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  blocks_fn(h, padded.data(), padded.size() / SHA1_BLOCK_SIZE);
  u8 digest[SHA1_DIGEST_SIZE];
  // Each state word is written top byte first, whatever the processor's own byte order.
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<u8>(h[i] >> (24 - 8 * j));
  return hex(digest);
}

TEST(Sha1, PortableAndProcessorBlockFunctionsGiveTheVectors) {
  for (const Vector &v : vectors()) EXPECT_EQ(digest_with(sha1_blocks_portable, v.message), v.digest) << v.what;
  // Comes after the portable loop, so that function is checked even where the rest is skipped.
  if (!sha1_hw_supported()) GTEST_SKIP() << "no SHA extensions on this processor";
  for (const Vector &v : vectors()) EXPECT_EQ(digest_with(sha1_blocks_hw, v.message), v.digest) << v.what;
}

// Eight lanes, each its own state and block, against the portable function
// lane by lane, over several rounds so that the states diverge.
TEST(Sha1, LanesCompressEachBlockAsThePortableFunctionDoes) {
  if (!sha1_lanes_supported()) GTEST_SKIP() << "no AVX2 on this processor";
  // The two layouts are transposed: the lanes take word i of all lanes side by side, while the
  // portable function needs the five words of one state in a row.
  u32 state[5][SHA1_LANES];
  u32 expected[SHA1_LANES][5];
  for (size_t lane = 0; lane < SHA1_LANES; ++lane) {
    // Starting words differ by lane and by word, so a mix-up between either shows as a mismatch.
    for (int i = 0; i < 5; ++i) state[i][lane] = expected[lane][i] = 0x01234567u * (lane + 1) + i;
  }
  u8 blocks[SHA1_LANES][SHA1_BLOCK_SIZE];
  for (u32 round = 0; round < 4; ++round) {
    const u8 *pointers[SHA1_LANES];
    for (size_t lane = 0; lane < SHA1_LANES; ++lane) {
      // Every lane gets different bytes in each round; in round 0, byte 2 of lane 1 is 14 + 31 =
      // 45.
      for (size_t i = 0; i < SHA1_BLOCK_SIZE; ++i) blocks[lane][i] = static_cast<u8>(i * 7 + lane * 31 + round * 101);
      pointers[lane] = blocks[lane];
      sha1_blocks_portable(expected[lane], blocks[lane], 1);
    }
    // Neither state is reset between rounds, so each round starts from the previous output on both
    // sides.
    sha1_compress_lanes(state, pointers);
    for (size_t lane = 0; lane < SHA1_LANES; ++lane) {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(state[i][lane], expected[lane][i]) << lane << " " << i;
    }
  }
}

TEST(Sha1, ResultIsStableAndLivesInTheBlockBuffer) {
  sha1_context ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, "ab", 2);
  // An empty update with a null pointer must leave the message as it was, so "ab" and "c" still
  // join to "abc".
  sha1_update(&ctx, nullptr, 0);
  sha1_update(&ctx, "c", 1);
  sha1_final(&ctx);
  const u8 *first = sha1_result(&ctx);
  EXPECT_EQ(first, ctx.block);
  EXPECT_EQ(hex(first), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The first call has already written the digest over the start of the block buffer; a second
  // call must still return the same bytes.
  EXPECT_EQ(hex(sha1_result(&ctx)), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // The same context is used again while its buffer holds the old digest, and it must then give
  // the digest of an empty message.
  sha1_init(&ctx);
  EXPECT_EQ(ctx.buffered, 0u);
  EXPECT_EQ(ctx.blocks, 0u);
  sha1_final(&ctx);
  EXPECT_EQ(hex(sha1_result(&ctx)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
