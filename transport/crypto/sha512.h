// SHA-384 and SHA-512 (FIPS 180-4): streaming init/update/final and one-shot
// forms. Results are the codes of hash_codes.h.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "transport/crypto/hash_codes.h"

constexpr size_t SHA512_BLOCK_SIZE = 128;
constexpr size_t SHA512_DIGEST_SIZE = 64;
constexpr size_t SHA384_DIGEST_SIZE = 48;

// Plain record owned by the caller; also used for SHA-384.
struct sha512_context {
  u64 total;     // bytes already processed as whole blocks
  u64 buffered;  // bytes waiting in block, 0..127
  u8 block[2 * SHA512_BLOCK_SIZE];  // room for the final block and its length
  u64 h[8];
};

int sha512_init(sha512_context *ctx);
int sha384_init(sha512_context *ctx);
// Starts from the eight given words instead of the standard ones.
int sha512_init_state(sha512_context *ctx, const u64 h[8]);
int sha512_update(sha512_context *ctx, const void *data, size_t length);
// Pads, then writes the first `words` words of h big-endian to out. The
// context is spent afterwards: initialise it again before reuse.
int sha512_finish(sha512_context *ctx, void *out, size_t out_size, size_t words);
int sha512_final(sha512_context *ctx, void *out, size_t out_size);
int sha384_final(sha512_context *ctx, void *out, size_t out_size);
int sha512(const void *data, size_t length, void *out, size_t out_size);
int sha384(const void *data, size_t length, void *out, size_t out_size);
// Compresses count whole 128-byte blocks into h -> count.
size_t sha512_transform(sha512_context *ctx, const u8 *blocks, size_t count);
