// SHA-1 (FIPS 180-4): incremental init/update/final/result and a one-shot form.
#pragma once

#include <cstddef>

#include "platform/types.h"

constexpr size_t SHA1_DIGEST_SIZE = 20;
constexpr size_t SHA1_BLOCK_SIZE = 64;

// Plain record owned by the caller.
struct sha1_context {
  u32 h[5];
  size_t buffered;  // bytes waiting in block, 0..63 between calls
  u64 blocks;       // 64-byte blocks already compressed
  u8 block[SHA1_BLOCK_SIZE];  // after sha1_result its first 20 bytes hold the digest
};

void sha1_init(sha1_context *ctx);
void sha1_update(sha1_context *ctx, const void *data, size_t length);
// Pads and compresses the last block or blocks; the context is not cleared.
void sha1_final(sha1_context *ctx);
// Writes the digest into the start of the block buffer and returns it; valid
// while the context lives and until it is initialised again.
const u8 *sha1_result(sha1_context *ctx);

// The padded last block or blocks of a message whose bytes before tail
// filled `blocks` whole blocks: tail (under 64 bytes), 0x80, zeros and the
// message's length in bits -> the bytes written to out, 64 or 128.
size_t sha1_pad(const u8 *tail, size_t tail_length, u64 blocks, u8 out[2 * SHA1_BLOCK_SIZE]);

// One-shot digest of data into out.
void sha1_digest(const void *data, size_t length, u8 out[SHA1_DIGEST_SIZE]);

// Eight independent compressions of one block each, for callers that hash
// many short messages: state[i][lane] is word i of lane's state, updated in
// place. Only where sha1_lanes_supported() is true (AVX2).
constexpr size_t SHA1_LANES = 8;
bool sha1_lanes_supported();
void sha1_compress_lanes(u32 state[5][SHA1_LANES], const u8 *const blocks[SHA1_LANES]);
