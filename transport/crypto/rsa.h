// RSA public keys: the class family AsymmetricAlgorithm <- CRSA <-
// RSACryptoServiceProvider <- RSAImpl. Only the public-key operation exists.
#pragma once

#include "platform/types.h"
#include "transport/crypto/bignum.h"
#include "transport/crypto/byte_array.h"
#include "transport/crypto/shared_ref.h"

class AsymmetricAlgorithm {
 public:
  AsymmetricAlgorithm() = default;
  AsymmetricAlgorithm(const AsymmetricAlgorithm &) = delete;
  AsymmetricAlgorithm &operator=(const AsymmetricAlgorithm &) = delete;
  virtual ~AsymmetricAlgorithm() = default;

  virtual u32 GetKeySize() const { return key_size_; }
  // false for a size IsValidKeySize refuses.
  virtual bool SetKeySize(u32 bits);
  virtual bool IsValidKeySize(u32 bits) const = 0;

 private:
  u32 key_size_ = 0;
};

// The modulus and exponent as big-endian bytes.
struct RSAPublicParameters {
  ByteArray n;
  ByteArray e;
};

class CRSA : public AsymmetricAlgorithm {
 public:
  // y = x^e mod n of the input bytes, as 4 * ceil(bits / 32) big-endian bytes.
  virtual bool PublicOperation(const ByteArray &input, ByteArray &output) = 0;
  virtual bool ImportPublicKey(const RSAPublicParameters &key) = 0;
};

class RSACryptoServiceProvider : public CRSA {
 public:
  // 384 to 16384 bits, a multiple of 8.
  bool IsValidKeySize(u32 bits) const override;
  virtual bool PrepareKey(u32 bits) { return SetKeySize(bits); }
};

class RSAImpl final : public RSACryptoServiceProvider {
 public:
  bool PublicOperation(const ByteArray &input, ByteArray &output) override;
  // PrepareKey with the current key size, then loads n and e.
  bool ImportPublicKey(const RSAPublicParameters &key) override;
  // Forgets the loaded key and sizes n and e for bits.
  bool PrepareKey(u32 bits) override;
  bool IsKeyLoaded() const { return key_loaded_; }

 private:
  bool key_loaded_ = false;
  BigNum n_;
  BigNum e_;
};

// A shared RSAImpl; empty when memory is short.
SharedRef<RSAImpl> CreateRSAImpl();

class HashAlgorithm;
// RsaVerifyPkcs1v15 with a hash of a CreateHashAlgorithm type (0 = SHA-1).
bool RsaVerifyWithHashType(RSAImpl *key, unsigned hash_type, const ByteArray &digest,
                           const ByteArray &signature, bool with_digest_info);
