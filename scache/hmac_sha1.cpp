// HMAC-SHA1 over the platform's incremental SHA-1.
#include "scache/hmac_sha1.h"

#include <string.h>

void hmac_sha1_init(hmac_sha1_key *key, const void *secret, size_t length) {
  u8 block[SHA1_BLOCK_SIZE] = {};
  if (length > SHA1_BLOCK_SIZE) {
    sha1_digest(secret, length, block);
  } else if (length != 0) {
    memcpy(block, secret, length);
  }

  u8 pad[SHA1_BLOCK_SIZE];
  for (size_t i = 0; i < SHA1_BLOCK_SIZE; ++i) pad[i] = block[i] ^ 0x36;
  sha1_init(&key->inner);
  sha1_update(&key->inner, pad, sizeof pad);
  for (size_t i = 0; i < SHA1_BLOCK_SIZE; ++i) pad[i] = block[i] ^ 0x5C;
  sha1_init(&key->outer);
  sha1_update(&key->outer, pad, sizeof pad);

  explicit_bzero(block, sizeof block);
  explicit_bzero(pad, sizeof pad);
}

void hmac_sha1_compute(const hmac_sha1_key *key, const void *data, size_t length, u8 *out,
                       size_t out_length) {
  sha1_context ctx = key->inner;
  sha1_update(&ctx, data, length);
  sha1_final(&ctx);
  u8 inner[SHA1_DIGEST_SIZE];
  memcpy(inner, sha1_result(&ctx), sizeof inner);

  ctx = key->outer;
  sha1_update(&ctx, inner, sizeof inner);
  sha1_final(&ctx);
  if (out_length > SHA1_DIGEST_SIZE) out_length = SHA1_DIGEST_SIZE;
  memcpy(out, sha1_result(&ctx), out_length);
}

namespace {

// A message that fits the block after the padded key with its own padding.
constexpr size_t kShortMessage = SHA1_BLOCK_SIZE - 9;

void digest_of_lane(const u32 state[5][SHA1_LANES], size_t lane, u8 out[SHA1_DIGEST_SIZE]) {
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<u8>(state[i][lane] >> (24 - 8 * j));
  }
}

// The MACs of up to eight short messages (their indices in which), lanes
// beyond count repeating the first: the inner hashes in one pass, the outer
// ones over their digests in a second.
void compute_lanes(const hmac_sha1_key *key, const u8 *const data[], const size_t lengths[],
                   const size_t which[], size_t count, u8 (*macs)[SHA1_DIGEST_SIZE]) {
  u8 blocks[SHA1_LANES][2 * SHA1_BLOCK_SIZE];
  const u8 *pointers[SHA1_LANES];
  u32 state[5][SHA1_LANES];
  for (size_t lane = 0; lane < SHA1_LANES; ++lane) {
    const size_t m = which[lane < count ? lane : 0];
    sha1_pad(data[m], lengths[m], key->inner.blocks, blocks[lane]);
    pointers[lane] = blocks[lane];
    for (int i = 0; i < 5; ++i) state[i][lane] = key->inner.h[i];
  }
  sha1_compress_lanes(state, pointers);
  for (size_t lane = 0; lane < SHA1_LANES; ++lane) {
    u8 inner[SHA1_DIGEST_SIZE];
    digest_of_lane(state, lane, inner);
    sha1_pad(inner, sizeof inner, key->outer.blocks, blocks[lane]);
    for (int i = 0; i < 5; ++i) state[i][lane] = key->outer.h[i];
  }
  sha1_compress_lanes(state, pointers);
  for (size_t lane = 0; lane < count; ++lane) digest_of_lane(state, lane, macs[which[lane]]);
}

}  // namespace

void hmac_sha1_compute_many(const hmac_sha1_key *key, const u8 *const data[],
                            const size_t lengths[], size_t count, u8 (*macs)[SHA1_DIGEST_SIZE]) {
  static const bool lanes = sha1_lanes_supported();
  // The lanes start from the padded keys' states, whole blocks each.
  const bool use_lanes = lanes && key->inner.buffered == 0 && key->outer.buffered == 0;
  size_t group[SHA1_LANES];
  size_t grouped = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!use_lanes || lengths[i] > kShortMessage) {
      hmac_sha1_compute(key, data[i], lengths[i], macs[i], SHA1_DIGEST_SIZE);
      continue;
    }
    group[grouped++] = i;
    if (grouped == SHA1_LANES) {
      compute_lanes(key, data, lengths, group, grouped, macs);
      grouped = 0;
    }
  }
  // A single one left over is cheaper alone than in eight lanes.
  if (grouped == 1) hmac_sha1_compute(key, data[group[0]], lengths[group[0]], macs[group[0]],
                                      SHA1_DIGEST_SIZE);
  if (grouped > 1) compute_lanes(key, data, lengths, group, grouped, macs);
}

void hmac_sha1_wipe(hmac_sha1_key *key) { explicit_bzero(key, sizeof *key); }

void hmac_sha1(const void *secret, size_t secret_length, const void *data, size_t length, u8 *out,
               size_t out_length) {
  hmac_sha1_key key;
  hmac_sha1_init(&key, secret, secret_length);
  hmac_sha1_compute(&key, data, length, out, out_length);
  hmac_sha1_wipe(&key);
}
