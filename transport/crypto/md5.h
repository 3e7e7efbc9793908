// MD5 (RFC 1321) in steps. Results are the codes of hash_codes.h.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "transport/crypto/hash_codes.h"

constexpr size_t MD5_DIGEST_SIZE = 16;

// Plain record owned by the caller.
struct md5_context {
  u32 state[4];
  u32 count[2];  // message length in bits, low word first
  u8 buffer[64];
};

int MD5Init(md5_context *ctx);
// Starts from the four given words with a zero count.
int MD5InitState(md5_context *ctx, const u32 state[4]);
// No pointer tests: callers pass a context and (for length > 0) data.
void MD5Update(md5_context *ctx, const void *data, size_t length);
// A negative length absorbs nothing.
void MD5Update(md5_context *ctx, const void *data, int length);
// Pads and writes the state little-endian; the context is not cleared.
int MD5Final(md5_context *ctx, void *out, size_t out_size);
int MD5Final16(md5_context *ctx, void *out);
void MD5Transform(u32 state[4], const u8 block[64]);
