// HashAlgorithm: one interface over the digest cores (MD2, MD5, SHA-1 and the
// SHA-2 family), a factory by internal algorithm number and each algorithm's
// object identifier for PKCS #1 DigestInfo.
#pragma once

#include <cstddef>

#include "platform/sha1.h"
#include "platform/types.h"
#include "transport/crypto/byte_array.h"
#include "transport/crypto/md2.h"
#include "transport/crypto/md5.h"
#include "transport/crypto/sha256.h"
#include "transport/crypto/sha512.h"
#include "transport/crypto/shared_ref.h"

// Internal algorithm numbers.
enum : unsigned {
  HASH_ALG_MD2 = 1,
  HASH_ALG_MD5 = 2,
  HASH_ALG_SHA1 = 3,
  HASH_ALG_SHA224 = 4,
  HASH_ALG_SHA256 = 5,
  HASH_ALG_SHA384 = 6,
  HASH_ALG_SHA512 = 7,
};

class HashAlgorithm {
 public:
  HashAlgorithm() = default;
  HashAlgorithm(const HashAlgorithm &) = delete;
  HashAlgorithm &operator=(const HashAlgorithm &) = delete;
  virtual ~HashAlgorithm() = default;

  // Starts a new digest.
  virtual void Initialize() = 0;
  // Absorbs length bytes at data + offset; no data absorbs nothing.
  virtual void HashCore(const u8 *data, size_t offset, size_t length) = 0;
  // Absorbs a last piece when length is not 0, then finishes -> the core's
  // result code (0 success).
  virtual int HashFinal(const u8 *data, size_t offset, size_t length) = 0;
  // The digest of the last finish.
  virtual const u8 *GetHash() = 0;
  virtual size_t GetHashSize() const = 0;
  virtual unsigned GetAlgorithmId() const = 0;

  // Initialize, HashFinal and GetHash; none for no data (nothing started).
  const u8 *ComputeHash(const u8 *data, size_t offset, size_t length);
  // The digest of in's whole view into out -> 1/0.
  int ComputeHash(const ByteArray &in, ByteArray &out);
  // The EMSA-PKCS1-v1_5 encoded message of digest for a k-byte modulus,
  // with the DER DigestInfo or the bare digest -> 1/0 (pkcs1.cpp).
  int EncodePkcs1v15(const ByteArray &digest, int k, ByteArray &out, bool with_digest_info);
};

class HashAlgorithmMD2 final : public HashAlgorithm {
 public:
  HashAlgorithmMD2() { MD2Init(&ctx_); }
  ~HashAlgorithmMD2() override { MD2Init(&ctx_); }
  void Initialize() override { MD2Init(&ctx_); }
  void HashCore(const u8 *data, size_t offset, size_t length) override;
  int HashFinal(const u8 *data, size_t offset, size_t length) override;
  const u8 *GetHash() override { return digest_; }
  size_t GetHashSize() const override { return MD2_DIGEST_SIZE; }
  unsigned GetAlgorithmId() const override { return HASH_ALG_MD2; }

 private:
  md2_context ctx_;
  u8 digest_[MD2_DIGEST_SIZE] = {};
};

class HashAlgorithmMD5 final : public HashAlgorithm {
 public:
  HashAlgorithmMD5() { MD5Init(&ctx_); }
  void Initialize() override { MD5Init(&ctx_); }
  void HashCore(const u8 *data, size_t offset, size_t length) override;
  int HashFinal(const u8 *data, size_t offset, size_t length) override;
  const u8 *GetHash() override { return digest_; }
  size_t GetHashSize() const override { return MD5_DIGEST_SIZE; }
  unsigned GetAlgorithmId() const override { return HASH_ALG_MD5; }

 private:
  md5_context ctx_;
  u8 digest_[MD5_DIGEST_SIZE] = {};
};

class HashAlgorithmSHA1 final : public HashAlgorithm {
 public:
  HashAlgorithmSHA1() { sha1_init(&ctx_); }
  void Initialize() override { sha1_init(&ctx_); }
  void HashCore(const u8 *data, size_t offset, size_t length) override;
  int HashFinal(const u8 *data, size_t offset, size_t length) override;
  const u8 *GetHash() override { return sha1_result(&ctx_); }
  size_t GetHashSize() const override { return SHA1_DIGEST_SIZE; }
  unsigned GetAlgorithmId() const override { return HASH_ALG_SHA1; }

 private:
  sha1_context ctx_;
};

// SHA-224, SHA-256, SHA-384 or SHA-512 by digest size (28, 32, 48, 64); any
// other size gets no update routine and no algorithm number.
class HashAlgorithmSHA2 final : public HashAlgorithm {
 public:
  explicit HashAlgorithmSHA2(size_t size) : size_(size) { Initialize(); }
  void Initialize() override;
  void HashCore(const u8 *data, size_t offset, size_t length) override;
  int HashFinal(const u8 *data, size_t offset, size_t length) override;
  const u8 *GetHash() override { return digest_; }
  size_t GetHashSize() const override { return size_; }
  unsigned GetAlgorithmId() const override { return id_; }

 private:
  enum class Routine { kNone, k256, k512 };
  Routine routine_ = Routine::kNone;
  unsigned id_ = 0;
  sha256_context ctx256_;
  sha512_context ctx512_;
  size_t size_;
  u8 digest_[SHA512_DIGEST_SIZE] = {};
};

// A new, initialised hash object for types 1..7; empty for any other type or
// when memory is short.
SharedRef<HashAlgorithm> CreateHashAlgorithm(unsigned type);
// The dotted object identifier of the object's algorithm; none for no
// object or an unknown number.
const char *GetHashAlgorithmOid(const HashAlgorithm *hash);
