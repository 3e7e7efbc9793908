// The trailer that finishes a signature's digest, the quick check of its
// first two bytes, and the RSA or DSA check.
#include <cstring>

#include "transport/crypto/byte_array.h"
#include "transport/crypto/dsa.h"
#include "transport/crypto/pkcs1.h"
#include "transport/crypto/rsa.h"
#include "transport/signed/key_packet.h"
#include "transport/signed/signature_packet.h"

namespace {

int finish_digest(const SignaturePacket *sig, HashAlgorithm *hash) {
  // Below version 3 nothing was signed: such a packet never verifies.
  if (sig->version < 3) return PGP_E_MALFORMED;
  if (sig->version == 3) {
    if (!sig->hashed) return PGP_E_MALFORMED;
    return hash->HashFinal(sig->hashed->Bytes(), 0, sig->hashed->length) == 0 ? PGP_OK
                                                                              : PGP_E_MALFORMED;
  }
  const u16 hashed_length = sig->hashed ? sig->hashed->length : 0;
  const u8 head[6] = {sig->version,
                      sig->type,
                      sig->pk_algorithm,
                      sig->hash_algorithm,
                      static_cast<u8>(hashed_length >> 8),
                      static_cast<u8>(hashed_length)};
  hash->HashCore(head, 0, sizeof(head));
  if (sig->hashed) hash->HashCore(sig->hashed->Bytes(), 0, hashed_length);
  const u32 n = 6u + hashed_length;
  const u8 tail[6] = {
      sig->version,      0xFF, 0x00, static_cast<u8>(n >> 16), static_cast<u8>(n >> 8),
      static_cast<u8>(n)};
  return hash->HashFinal(tail, 0, sizeof(tail)) == 0 ? PGP_OK : PGP_E_MALFORMED;
}

bool component_bytes(const KeyComponent &component, ByteArray &out) {
  return out.Assign(static_cast<long>(key_component_length(&component)), component.data) != 0;
}

int check_rsa(const SignaturePacket *sig, HashAlgorithm *hash, const PublicKey *key) {
  const KeyComponent &n = key->components[0];
  const KeyComponent &e = key->components[1];
  const KeyComponent &value = sig->values[0];
  // Empty values cannot be copied; none of them can sign anything.
  if (key_component_length(&n) == 0 || key_component_length(&e) == 0) return PGP_E_UNREADABLE;
  if (!key_component_has_data(&value) || key_component_length(&value) == 0) return PGP_E_MISMATCH;
  RSAPublicParameters params;
  ByteArray signature, digest;
  if (!component_bytes(n, params.n) || !component_bytes(e, params.e) ||
      !component_bytes(value, signature) ||
      !digest.Assign(static_cast<long>(hash->GetHashSize()), hash->GetHash())) {
    return PGP_E_NO_MEMORY;
  }
  SharedRef<RSAImpl> rsa = MakeShared<RSAImpl>();
  if (!rsa) return PGP_E_NO_MEMORY;
  if (!rsa->PrepareKey(n.bits) || !rsa->ImportPublicKey(params)) return PGP_E_UNREADABLE;
  return RsaVerifyPkcs1v15(rsa.Get(), hash, digest, signature, true) ? PGP_OK : PGP_E_MISMATCH;
}

int check_dsa(const SignaturePacket *sig, HashAlgorithm *hash, const PublicKey *key) {
  ByteArray r, s, p, q, g, y, h;
  if (!component_bytes(sig->values[0], r) || !component_bytes(sig->values[1], s) ||
      !component_bytes(key->components[0], p) || !component_bytes(key->components[1], q) ||
      !component_bytes(key->components[2], g) || !component_bytes(key->components[3], y) ||
      !h.Assign(static_cast<long>(hash->GetHashSize()), hash->GetHash())) {
    return PGP_E_NO_MEMORY;
  }
  const int result = DsaVerify(r, s, p, q, g, y, h);
  if (result == DSA_VALID) return PGP_OK;
  return result == DSA_MISMATCH ? PGP_E_MISMATCH : PGP_E_UNREADABLE;
}

}  // namespace

int signature_packet_check(const SignaturePacket *sig, HashAlgorithm *hash, const PublicKey *key) {
  if (!sig || !hash || !key) return PGP_E_ARGUMENT;
  const int result = finish_digest(sig, hash);
  if (result != PGP_OK) return result;
  if (hash->GetHashSize() < 2 || memcmp(hash->GetHash(), sig->hash_left, 2) != 0) {
    return PGP_E_MISMATCH;
  }
  // A signature only ever matches a key of its own algorithm.
  if (sig->pk_algorithm == PGP_PK_RSA) {
    return key->type == PUBLIC_KEY_RSA ? check_rsa(sig, hash, key) : PGP_E_KEY_ALGORITHM;
  }
  if (sig->pk_algorithm == PGP_PK_DSA) {
    return key->type == PUBLIC_KEY_DSA ? check_dsa(sig, hash, key) : PGP_E_KEY_ALGORITHM;
  }
  return PGP_E_KEY_ALGORITHM;
}
