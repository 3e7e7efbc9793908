// OpenPGP hash algorithm IDs mapped onto the hash classes.
#include "transport/signed/pgp_hash.h"

#include "transport/signed/packet.h"

int pgp_hash_create(u8 id, SharedRef<HashAlgorithm> *out) {
  if (!out) return PGP_E_ARGUMENT;
  out->Reset();
  unsigned type = 0;
  switch (id) {
    case PGP_HASH_SHA1:
      type = HASH_ALG_SHA1;
      break;
    case PGP_HASH_SHA256:
      type = HASH_ALG_SHA256;
      break;
    case PGP_HASH_SHA384:
      type = HASH_ALG_SHA384;
      break;
    case PGP_HASH_SHA512:
      type = HASH_ALG_SHA512;
      break;
    case PGP_HASH_SHA224:
      type = HASH_ALG_SHA224;
      break;
    default:
      return PGP_E_HASH_ALGORITHM;
  }
  SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(type);
  if (!hash) return PGP_E_NO_MEMORY;
  hash->Initialize();
  *out = hash;
  return PGP_OK;
}

bool pgp_hash_is_strong(u8 id) {
  return id == PGP_HASH_SHA256 || id == PGP_HASH_SHA384 || id == PGP_HASH_SHA512;
}
