// Hash objects by OpenPGP hash algorithm ID.
#pragma once

#include "platform/types.h"
#include "transport/crypto/hash_algorithm.h"
#include "transport/crypto/shared_ref.h"

enum : u8 {
  PGP_HASH_SHA1 = 2,
  PGP_HASH_SHA256 = 8,
  PGP_HASH_SHA384 = 9,
  PGP_HASH_SHA512 = 10,
  PGP_HASH_SHA224 = 11,
};

// A new, initialised hash object into *out -> 0; 5 for an ID outside the
// list above, 8 without memory.
int pgp_hash_create(u8 id, SharedRef<HashAlgorithm> *out);
// SHA-256 or stronger: what the data signatures of the system's own files
// must use.
bool pgp_hash_is_strong(u8 id);
