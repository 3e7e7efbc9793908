// SHA-224 and SHA-256: constants, block functions and streaming forms.
#include "transport/crypto/sha256.h"

#include <cstring>

#include "transport/crypto/sha256_impl.h"
#include "transport/crypto/sha2_common.h"

namespace {

// The two starting states differ, so a SHA-224 digest is not simply a shortened SHA-256 digest of
// the same data.
const u32 kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const u32 kInit224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                         0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

}  // namespace

// One constant per round, used by the portable and the hardware block functions alike, so it stays
// outside the unnamed namespace. The hardware code loads four at a time from kSha256K + 4 * g,
// which relies on this order.
const u32 kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void sha256_blocks_portable(u32 h[8], const u8 *blocks, size_t count) {
  // Each block starts from the h left by the one before, so blocks must be handled in order.
  for (size_t i = 0; i < count; ++i) sha2_detail::compress(h, blocks + i * SHA256_BLOCK_SIZE, kSha256K);
}

size_t sha256_transform(sha256_context *ctx, const u8 *blocks, size_t count) {
  // The CPU is probed on the first call and the choice is kept in a static, so later calls pay
  // only for an indirect call. Both functions must turn the same h and blocks into the same
  // result.
  static void (*const blocks_fn)(u32 *, const u8 *, size_t) =
      sha256_hw_supported() ? sha256_blocks_hw : sha256_blocks_portable;
  if (count) blocks_fn(ctx->h, blocks, count);
  return count;
}

// The init functions differ only in the eight starting words; everything after them is shared by
// SHA-224 and SHA-256.
int sha256_init(sha256_context *ctx) { return sha2_detail::init_from(ctx, kInit256); }
int sha224_init(sha256_context *ctx) { return sha2_detail::init_from(ctx, kInit224); }
int sha256_init_state(sha256_context *ctx, const u32 h[8]) { return sha2_detail::init_from(ctx, h); }

int sha256_update(sha256_context *ctx, const void *data, size_t length) {
  // Passing sha256_transform as a template argument lets the shared streaming code use whichever
  // block function was chosen.
  return sha2_detail::update<sha256_context, SHA256_BLOCK_SIZE, sha256_transform>(ctx, data, length);
}

int sha256_finish(sha256_context *ctx, void *out, size_t out_size, size_t words) {
  return sha2_detail::finish<sha256_context, u32, SHA256_BLOCK_SIZE, sha256_transform>(
      ctx, out, out_size, words);
}

int sha256_final(sha256_context *ctx, void *out, size_t out_size) {
  // Eight words of 4 bytes make the 32-byte digest.
  return sha256_finish(ctx, out, out_size, 8);
}
int sha224_final(sha256_context *ctx, void *out, size_t out_size) {
  // Leaves out the last word of h: 7 * 4 = 28 bytes.
  return sha256_finish(ctx, out, out_size, 7);
}

int sha256(const void *data, size_t length, void *out, size_t out_size) {
  return sha2_detail::one_shot<sha256_context, sha256_init, sha256_update, sha256_final>(
      data, length, out, out_size);
}
int sha224(const void *data, size_t length, void *out, size_t out_size) {
  // sha224_init must be paired with sha224_final. With sha256_final it would write eight words,
  // and with sha256_init it would start from the wrong state.
  return sha2_detail::one_shot<sha256_context, sha224_init, sha256_update, sha224_final>(
      data, length, out, out_size);
}
