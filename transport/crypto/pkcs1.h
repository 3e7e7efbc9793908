// RSA signature check with the EMSA-PKCS1-v1_5 encoding (RFC 8017 9.2).
#pragma once

#include "transport/crypto/byte_array.h"

class RSAImpl;
class HashAlgorithm;

// 1 when the signature matches the digest under the key, with the encoded
// message carrying either the DER DigestInfo or the bare digest; else 0.
int RsaVerifyPkcs1v15(RSAImpl *key, HashAlgorithm *hash, const ByteArray &digest,
                      const ByteArray &signature, bool with_digest_info);
