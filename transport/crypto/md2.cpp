// MD2 compression, checksum and buffering.
#include "transport/crypto/md2.h"

#include <cstring>

namespace {

// The permutation of 0..255 built from the digits of pi.
const u8 S[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,
    243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212,
    224, 22,  103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160,
    251, 245, 142, 187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137,
    11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151,
    3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184,
    56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100,
    113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246,
    28,  70,  97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249,
    206, 186, 197, 234, 38,  44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129,
    77,  82,  106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120,
    136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,  242, 239, 183, 14,
    102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,  80,  180, 143, 237, 31,
    26,  219, 153, 141, 51,  159, 17,  131, 20};

}  // namespace

// Zero bytes in state, checksum and count are the complete MD2 starting point, so calling this
// again makes a used context ready for a new message.
int MD2Init(md2_context *ctx) {
  if (!ctx) return HASH_E_NULL;
  memset(ctx, 0, sizeof(*ctx));
  return HASH_OK;
}

// Mixes the block into the state through a 48-byte work area holding the old state, the block and
// the XOR of the two. Only the first third is kept as the new state. The checksum is advanced
// separately and does not depend on the state.
void MD2Transform(md2_context *ctx, const u8 block[16]) {
  u8 x[48];
  memcpy(x, ctx->state, 16);
  memcpy(x + 16, block, 16);
  for (int i = 0; i < 16; ++i) x[32 + i] = ctx->state[i] ^ block[i];
  u8 t = 0;
  for (int pass = 0; pass < 18; ++pass) {
    // t is both the table index for the next byte and the value carried into the next pass, so the
    // bytes have to be processed strictly in this order.
    for (int k = 0; k < 48; ++k) t = x[k] ^= S[t];
    t = static_cast<u8>(t + pass);
  }
  memcpy(ctx->state, x, 16);
  // The chain starts from the last checksum byte left by the previous block, read before the loop
  // overwrites it.
  u8 l = ctx->checksum[15];
  for (int j = 0; j < 16; ++j) l = ctx->checksum[j] ^= S[block[j] ^ l];
}

void MD2Update(md2_context *ctx, const void *data, size_t length) {
  const u8 *in = static_cast<const u8 *>(data);
  while (length > 0) {
    // With count below 16, take is at least 1 and the loop advances. Example: count 10 and length
    // 20 take 6 bytes, compress, then leave 14 waiting.
    size_t take = 16 - ctx->count;
    if (take > length) take = length;
    memcpy(ctx->buffer + ctx->count, in, take);
    ctx->count += static_cast<u32>(take);
    in += take;
    length -= take;
    if (ctx->count == 16) {
      MD2Transform(ctx, ctx->buffer);
      ctx->count = 0;
    }
  }
}

int MD2Final(md2_context *ctx, void *out, size_t out_size) {
  if (!ctx || !out) return HASH_E_NULL;
  if (out_size < MD2_DIGEST_SIZE) return HASH_E_SHORT;
  u8 pad[16];
  // n runs from 1 to 16: a count of 13 gives three bytes of value 3, and a count of 0 gives a
  // whole block of 16s. Either way the buffer fills up and count returns to 0.
  u8 n = static_cast<u8>(16 - ctx->count);
  memset(pad, n, n);
  MD2Update(ctx, pad, n);
  u8 checksum[16];
  // Read only after the padding, because the pad block changes the checksum too.
  memcpy(checksum, ctx->checksum, 16);
  MD2Update(ctx, checksum, 16);
  memcpy(out, ctx->state, MD2_DIGEST_SIZE);
  return HASH_OK;
}
