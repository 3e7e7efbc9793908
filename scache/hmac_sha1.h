// HMAC-SHA1 (RFC 2104): a one-shot routine and a keyed form that absorbs the
// padded key once, so that signing many messages with one key costs two
// SHA-1 blocks per short message instead of four.
#pragma once

#include <cstddef>

#include "platform/sha1.h"
#include "platform/types.h"

// SHA-1 states after the inner and the outer padded key.
struct hmac_sha1_key {
  sha1_context inner;
  sha1_context outer;
};

// Keys longer than the 64-byte block are replaced by their digest; an empty
// key is valid.
void hmac_sha1_init(hmac_sha1_key *key, const void *secret, size_t length);
// Writes the first out_length bytes (at most 20) of the MAC of data.
void hmac_sha1_compute(const hmac_sha1_key *key, const void *data, size_t length, u8 *out,
                       size_t out_length);
// The whole MACs of count messages under one key, as hmac_sha1_compute of
// each would give them; short messages (one block with their padding) go
// eight at a time through the SHA-1 lanes where the processor has them.
void hmac_sha1_compute_many(const hmac_sha1_key *key, const u8 *const data[],
                            const size_t lengths[], size_t count, u8 (*macs)[SHA1_DIGEST_SIZE]);
// Overwrites the key state so no trace of the secret stays in memory.
void hmac_sha1_wipe(hmac_sha1_key *key);

void hmac_sha1(const void *secret, size_t secret_length, const void *data, size_t length, u8 *out,
               size_t out_length);
