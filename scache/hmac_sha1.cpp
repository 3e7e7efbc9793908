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

void hmac_sha1_wipe(hmac_sha1_key *key) { explicit_bzero(key, sizeof *key); }

void hmac_sha1(const void *secret, size_t secret_length, const void *data, size_t length, u8 *out,
               size_t out_length) {
  hmac_sha1_key key;
  hmac_sha1_init(&key, secret, secret_length);
  hmac_sha1_compute(&key, data, length, out, out_length);
  hmac_sha1_wipe(&key);
}
