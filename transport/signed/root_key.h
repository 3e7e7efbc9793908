// The product's built-in root key, which certifies the keys that sign the
// system's own files, and the signer names those certificates carry. The
// key is compiled in from the key file the build was given or generated.
#pragma once

#include "platform/types.h"
#include "transport/crypto/public_key.h"
#include "transport/signed/key_list.h"

// An RSA public key as the build writes it into a generated source.
struct RootKeyData {
  u64 created;
  const u8 *key_id;  // 8 bytes
  u32 modulus_bits;
  const u8 *modulus;
  u32 exponent_bits;
  const u8 *exponent;
};

extern const RootKeyData signed_root_key_data;

// The root key, set up once.
const PublicKey *signed_root_key();
// A list holding the root key alone, as verify_signed_data takes it.
const PublicKeyList *signed_root_keys();

// The user IDs of the certificates in module, update and repository files.
const SignerName *signer_name_module();
const SignerName *signer_name_update();
const SignerName *signer_name_repository();
