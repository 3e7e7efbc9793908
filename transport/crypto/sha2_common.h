// Buffering and padding shared by the SHA-256 and SHA-512 families; Ctx is
// sha256_context or sha512_context, Word its hash word type.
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
