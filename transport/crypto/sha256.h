// SHA-224 and SHA-256 (FIPS 180-4): streaming init/update/final and one-shot
// forms. Results are the codes of hash_codes.h.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "transport/crypto/hash_codes.h"

constexpr size_t SHA256_BLOCK_SIZE = 64;
constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA224_DIGEST_SIZE = 28;

// Plain record owned by the caller; also used for SHA-224.
struct sha256_context {
  u64 total;     // bytes already processed as whole blocks
  u64 buffered;  // bytes waiting in block, 0..63
  u8 block[2 * SHA256_BLOCK_SIZE];  // room for the final block and its length
  u32 h[8];
};

int sha256_init(sha256_context *ctx);
int sha224_init(sha256_context *ctx);
// Starts from the eight given words instead of the standard ones.
int sha256_init_state(sha256_context *ctx, const u32 h[8]);
int sha256_update(sha256_context *ctx, const void *data, size_t length);
// Pads, then writes the first `words` words of h big-endian to out. The
// context is spent afterwards: initialise it again before reuse.
int sha256_finish(sha256_context *ctx, void *out, size_t out_size, size_t words);
int sha256_final(sha256_context *ctx, void *out, size_t out_size);
int sha224_final(sha256_context *ctx, void *out, size_t out_size);
int sha256(const void *data, size_t length, void *out, size_t out_size);
int sha224(const void *data, size_t length, void *out, size_t out_size);
// Compresses count whole 64-byte blocks into h -> count.
size_t sha256_transform(sha256_context *ctx, const u8 *blocks, size_t count);
