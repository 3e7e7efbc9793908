// SHA-1 compression and the buffering around it.
#include "platform/sha1.h"

#include <cstring>

#include "platform/sha1_impl.h"

namespace {

// bits must be 1 to 31, because a shift by 32 is undefined; the rounds use 1, 5 and 30.
inline u32 rotl(u32 value, int bits) { return (value << bits) | (value >> (32 - bits)); }

// Reads the most significant byte first on any host: 01 02 03 04 gives 0x01020304. Widening before
// the shift keeps a high first byte out of the sign bit of an int.
inline u32 load_be32(const u8 *p) {
  return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

inline void store_be32(u8 *p, u32 value) {
  p[0] = static_cast<u8>(value >> 24);
  p[1] = static_cast<u8>(value >> 16);
  p[2] = static_cast<u8>(value >> 8);
  p[3] = static_cast<u8>(value);
}

// Message schedule kept as a ring of 16 words; rounds unrolled by five so
// the working variables change roles instead of being shifted.
#define SHA1_W(t) (w[(t)&15] = rotl(w[((t)-3) & 15] ^ w[((t)-8) & 15] ^ w[((t)-14) & 15] ^ w[(t)&15], 1))
// Updates only e and b. The new e plays the part of a in the next round, so callers rotate the
// argument names instead of copying five variables.
#define SHA1_ROUND(a, b, c, d, e, f, k, wt)      \
  do {                                           \
    e += rotl(a, 5) + (f) + (k) + (wt);          \
    b = rotl(b, 30);                             \
  } while (0)
// Takes each bit from c where b is 1 and from d where b is 0.
#define SHA1_F1(b, c, d) (d ^ (b & (c ^ d)))
#define SHA1_F2(b, c, d) (b ^ c ^ d)
// The majority of the three bits: 1, 0, 1 gives 1.
#define SHA1_F3(b, c, d) ((b & c) | (d & (b | c)))
// Reads the loaded word directly, so t must stay below 16.
#define SHA1_R0(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F1(b, c, d), 0x5A827999u, w[t])
// From round 16 on, SHA1_W replaces the word of 16 rounds earlier. Round 16 mixes w[13], w[8],
// w[2] and w[0] into w[0], so rounds must run in order, each expanding its word once.
#define SHA1_R1(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F1(b, c, d), 0x5A827999u, SHA1_W(t))
#define SHA1_R2(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F2(b, c, d), 0x6ED9EBA1u, SHA1_W(t))
#define SHA1_R3(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F3(b, c, d), 0x8F1BBCDCu, SHA1_W(t))
#define SHA1_R4(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F2(b, c, d), 0xCA62C1D6u, SHA1_W(t))
// After five rounds the roles are back where they started.
#define SHA1_FIVE(R, t)          \
  R(a, b, c, d, e, (t));         \
  R(e, a, b, c, d, (t) + 1);     \
  R(d, e, a, b, c, (t) + 2);     \
  R(c, d, e, a, b, (t) + 3);     \
  R(b, c, d, e, a, (t) + 4)

void compress(u32 h[5], const u8 *block) {
  u32 w[16];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

  SHA1_FIVE(SHA1_R0, 0);
  SHA1_FIVE(SHA1_R0, 5);
  SHA1_FIVE(SHA1_R0, 10);
  // Written out singly because the switch from loaded to expanded words falls inside this group of
  // five.
  SHA1_R0(a, b, c, d, e, 15);
  SHA1_R1(e, a, b, c, d, 16);
  SHA1_R1(d, e, a, b, c, 17);
  SHA1_R1(c, d, e, a, b, 18);
  SHA1_R1(b, c, d, e, a, 19);
  for (int t = 20; t < 40; t += 5) {
    SHA1_FIVE(SHA1_R2, t);
  }
  for (int t = 40; t < 60; t += 5) {
    SHA1_FIVE(SHA1_R3, t);
  }
  for (int t = 60; t < 80; t += 5) {
    SHA1_FIVE(SHA1_R4, t);
  }

  // 80 rounds are 16 groups of five, so each variable is back under its own name and adds to its
  // own state word.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

// The block function for this processor, chosen on first use.
void compress_blocks(u32 h[5], const u8 *blocks, size_t count) {
  // The static is initialised once, even when threads arrive together, and later calls reuse the
  // choice.
  static void (*const blocks_fn)(u32 *, const u8 *, size_t) =
      sha1_hw_supported() ? sha1_blocks_hw : sha1_blocks_portable;
  blocks_fn(h, blocks, count);
}

}  // namespace

void sha1_blocks_portable(u32 h[5], const u8 *blocks, size_t count) {
  for (size_t i = 0; i < count; ++i) compress(h, blocks + i * SHA1_BLOCK_SIZE);
}

void sha1_init(sha1_context *ctx) {
  ctx->h[0] = 0x67452301u;
  ctx->h[1] = 0xEFCDAB89u;
  ctx->h[2] = 0x98BADCFEu;
  ctx->h[3] = 0x10325476u;
  ctx->h[4] = 0xC3D2E1F0u;
  ctx->buffered = 0;
  ctx->blocks = 0;
}

// Keeps fewer than 64 bytes buffered between calls. With 10 buffered and 150 arriving, 54 fill the
// block, the next 64 are compressed straight from the caller's memory, and 32 are kept. An empty
// update returns before data is touched.
void sha1_update(sha1_context *ctx, const void *data, size_t length) {
  if (length == 0) return;
  const u8 *bytes = static_cast<const u8 *>(data);
  if (ctx->buffered) {
    size_t take = SHA1_BLOCK_SIZE - ctx->buffered;
    if (take > length) take = length;
    memcpy(ctx->block + ctx->buffered, bytes, take);
    ctx->buffered += take;
    bytes += take;
    length -= take;
    if (ctx->buffered < SHA1_BLOCK_SIZE) return;
    compress_blocks(ctx->h, ctx->block, 1);
    ++ctx->blocks;
    ctx->buffered = 0;
  }
  const size_t whole = length / SHA1_BLOCK_SIZE;
  if (whole) {
    compress_blocks(ctx->h, bytes, whole);
    ctx->blocks += whole;
    bytes += whole * SHA1_BLOCK_SIZE;
    length -= whole * SHA1_BLOCK_SIZE;
  }
  if (length) memcpy(ctx->block, bytes, length);
  ctx->buffered = length;
}

// Builds the closing one or two blocks from the unprocessed tail, which must be shorter than a
// block. The 0x80 marker and the 8-byte length need 9 bytes: a tail of 55 just fits in 64, while
// 56 takes two blocks. The length counts the whole message in bits, so "abc" stores 24.
size_t sha1_pad(const u8 *tail, size_t tail_length, u64 blocks, u8 out[2 * SHA1_BLOCK_SIZE]) {
  const size_t total = tail_length < 56 ? SHA1_BLOCK_SIZE : 2 * SHA1_BLOCK_SIZE;
  memset(out, 0, total);
  memcpy(out, tail, tail_length);
  out[tail_length] = 0x80;
  const u64 bits = (static_cast<u64>(tail_length) + SHA1_BLOCK_SIZE * blocks) * 8;
  store_be32(out + total - 8, static_cast<u32>(bits >> 32));
  store_be32(out + total - 4, static_cast<u32>(bits));
  return total;
}

// Call once, after the last update: h then holds the finished state, and a new message needs
// sha1_init.
void sha1_final(sha1_context *ctx) {
  u8 work[2 * SHA1_BLOCK_SIZE];
  const size_t total = sha1_pad(ctx->block, ctx->buffered, ctx->blocks, work);
  compress_blocks(ctx->h, work, total / SHA1_BLOCK_SIZE);
}

// Valid after sha1_final. The digest is written over the context's block buffer, so the pointer
// lasts only as long as the context and its next use.
const u8 *sha1_result(sha1_context *ctx) {
  for (int i = 0; i < 5; ++i) store_be32(ctx->block + 4 * i, ctx->h[i]);
  return ctx->block;
}

void sha1_digest(const void *data, size_t length, u8 out[SHA1_DIGEST_SIZE]) {
  sha1_context ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data, length);
  sha1_final(&ctx);
  // Copied out because the result lies inside the local context.
  memcpy(out, sha1_result(&ctx), SHA1_DIGEST_SIZE);
}
