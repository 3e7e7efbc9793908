// Compression, buffering and padding shared by the SHA-256 and SHA-512
// families; Ctx is sha256_context or sha512_context, Word its hash word type.
#pragma once

#include <cstring>

#include "transport/crypto/byte_order.h"
#include "transport/crypto/hash_codes.h"

namespace sha2_detail {

template <class Ctx, size_t Block, size_t (*Transform)(Ctx *, const u8 *, size_t)>
int update(Ctx *ctx, const void *data, size_t length) {
  if (!ctx || !data) return HASH_E_NULL;
  const u8 *in = static_cast<const u8 *>(data);
  size_t room = Block - ctx->buffered;
  size_t take = length < room ? length : room;
  memcpy(ctx->block + ctx->buffered, in, take);
  if (ctx->buffered + length < Block) {
    ctx->buffered += length;
    return HASH_OK;
  }
  // The buffer is full: process it, then whole blocks straight from the input.
  Transform(ctx, ctx->block, 1);
  in += take;
  length -= take;
  size_t blocks = length / Block;
  Transform(ctx, in, blocks);
  size_t tail = length % Block;
  memcpy(ctx->block, in + blocks * Block, tail);
  ctx->buffered = tail;
  ctx->total += (blocks + 1) * Block;
  return HASH_OK;
}

// The length field is the last 8 bytes of the last block (the upper half of
// SHA-512's 16-byte field stays zero).
template <class Ctx, class Word, size_t Block, size_t (*Transform)(Ctx *, const u8 *, size_t)>
int finish(Ctx *ctx, void *out, size_t out_size, size_t words) {
  if (!ctx || !out) return HASH_E_NULL;
  if (out_size / sizeof(Word) < words) return HASH_E_SHORT;
  const size_t length_field = Block / 8;
  u64 bits = (ctx->total + ctx->buffered) * 8;
  size_t blocks = ctx->buffered < Block - length_field ? 1 : 2;
  memset(ctx->block + ctx->buffered, 0, blocks * Block - ctx->buffered);
  ctx->block[ctx->buffered] = 0x80;
  store_be64(ctx->block + blocks * Block - 8, bits);
  ctx->total = bits;
  Transform(ctx, ctx->block, blocks);
  u8 *dst = static_cast<u8 *>(out);
  for (size_t i = 0; i < words && i < 8; ++i) {
    if (sizeof(Word) == 4) {
      store_be32(dst + 4 * i, static_cast<u32>(ctx->h[i]));
    } else {
      store_be64(dst + 8 * i, static_cast<u64>(ctx->h[i]));
    }
  }
  return HASH_OK;
}

}  // namespace sha2_detail

namespace sha2_detail {

// Initialise, update (its failure is returned at once), final.
template <class Ctx, int (*Init)(Ctx *), int (*Update)(Ctx *, const void *, size_t),
          int (*Final)(Ctx *, void *, size_t)>
int one_shot(const void *data, size_t length, void *out, size_t out_size) {
  Ctx ctx;
  Init(&ctx);
  int rc = Update(&ctx, data, length);
  if (rc != HASH_OK) return rc;
  return Final(&ctx, out, out_size);
}

}  // namespace sha2_detail

namespace sha2_detail {

// The functions of FIPS 180-4 for each word size.
template <class Word>
struct Functions;

template <>
struct Functions<u32> {
  static constexpr int kRounds = 64;
  static u32 rotr(u32 x, int n) { return (x >> n) | (x << (32 - n)); }
  static u32 big0(u32 x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
  static u32 big1(u32 x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
  static u32 small0(u32 x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
  static u32 small1(u32 x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
  static u32 load(const u8 *p) { return load_be32(p); }
};

template <>
struct Functions<u64> {
  static constexpr int kRounds = 80;
  static u64 rotr(u64 x, int n) { return (x >> n) | (x << (64 - n)); }
  static u64 big0(u64 x) { return rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39); }
  static u64 big1(u64 x) { return rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41); }
  static u64 small0(u64 x) { return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7); }
  static u64 small1(u64 x) { return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6); }
  static u64 load(const u8 *p) { return load_be64(p); }
};

template <class Word>
inline void round(Word a, Word b, Word c, Word &d, Word e, Word f, Word g, Word &h, Word kw) {
  using F = Functions<Word>;
  Word t1 = h + F::big1(e) + (g ^ (e & (f ^ g))) + kw;
  Word t2 = F::big0(a) + ((a & b) | (c & (a | b)));
  d += t1;
  h = t1 + t2;
}

// Word t of the message schedule, kept as a ring of 16 words.
template <class Word>
inline Word schedule(Word w[16], int t) {
  using F = Functions<Word>;
  if (t < 16) return w[t];
  return w[t & 15] += F::small1(w[(t - 2) & 15]) + w[(t - 7) & 15] + F::small0(w[(t - 15) & 15]);
}

// One block into state. Eight rounds are unrolled so that the working
// variables change roles instead of being shifted.
template <class Word>
void compress(Word state[8], const u8 *block, const Word *k) {
  Word w[16];
  for (int t = 0; t < 16; ++t) w[t] = Functions<Word>::load(block + sizeof(Word) * t);
  Word a = state[0], b = state[1], c = state[2], d = state[3];
  Word e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < Functions<Word>::kRounds; t += 8) {
    round(a, b, c, d, e, f, g, h, k[t] + schedule(w, t));
    round(h, a, b, c, d, e, f, g, k[t + 1] + schedule(w, t + 1));
    round(g, h, a, b, c, d, e, f, k[t + 2] + schedule(w, t + 2));
    round(f, g, h, a, b, c, d, e, k[t + 3] + schedule(w, t + 3));
    round(e, f, g, h, a, b, c, d, k[t + 4] + schedule(w, t + 4));
    round(d, e, f, g, h, a, b, c, k[t + 5] + schedule(w, t + 5));
    round(c, d, e, f, g, h, a, b, k[t + 6] + schedule(w, t + 6));
    round(b, c, d, e, f, g, h, a, k[t + 7] + schedule(w, t + 7));
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// Starts ctx from the given eight words.
template <class Ctx, class Word>
int init_from(Ctx *ctx, const Word h[8]) {
  if (!ctx || !h) return HASH_E_NULL;
  ctx->total = 0;
  ctx->buffered = 0;
  memcpy(ctx->h, h, sizeof(ctx->h));
  return HASH_OK;
}

}  // namespace sha2_detail
