// MD2 (RFC 1319) in steps. Results are the codes of hash_codes.h.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "transport/crypto/hash_codes.h"

constexpr size_t MD2_DIGEST_SIZE = 16;

// Plain record owned by the caller.
struct md2_context {
  u8 state[16];
  u8 checksum[16];
  u8 buffer[16];
  u32 count;  // bytes waiting in buffer, 0..15
};

int MD2Init(md2_context *ctx);
// No pointer tests: callers pass a context and (for length > 0) data.
void MD2Update(md2_context *ctx, const void *data, size_t length);
// Pads, absorbs the checksum and copies the state to out.
int MD2Final(md2_context *ctx, void *out, size_t out_size);
// One 16-byte block into state and checksum.
void MD2Transform(md2_context *ctx, const u8 block[16]);
