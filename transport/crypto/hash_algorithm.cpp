// The hash-algorithm classes over the digest cores, their factory and the
// object-identifier table.
#include "transport/crypto/hash_algorithm.h"

namespace {

// Gives the empty message a non-null address. It is never read, since HashFinal skips HashCore
// when the length is 0.
const u8 kEmpty = 0;

}  // namespace

// Initialize drops whatever was absorbed before, so the result covers this message alone. Null
// data returns before that call, and a digest already under way can go on. The returned pointer is
// GetHash's, so copy the bytes before the object is used again.
const u8 *HashAlgorithm::ComputeHash(const u8 *data, size_t offset, size_t length) {
  if (!data) return nullptr;
  Initialize();
  HashFinal(data, offset, length);
  return GetHash();
}

// Null data with a length other than 0 stays null, so no digest is made and Assign refuses the
// null source, giving 0. The digest is complete inside the object before out is written, so in and
// out may be the same array.
int HashAlgorithm::ComputeHash(const ByteArray &in, ByteArray &out) {
  // A view without storage is the empty message.
  const u8 *data = in.GetData();
  if (!data && in.GetLength() == 0) data = &kEmpty;
  const u8 *digest = ComputeHash(data, 0, static_cast<size_t>(in.GetLength()));
  return out.Assign(static_cast<long>(GetHashSize()), digest);
}

void HashAlgorithmMD2::HashCore(const u8 *data, size_t offset, size_t length) {
  // The offset is added only after the null check, since arithmetic on a null pointer is
  // undefined.
  if (data) MD2Update(&ctx_, data + offset, length);
}

int HashAlgorithmMD2::HashFinal(const u8 *data, size_t offset, size_t length) {
  if (length) HashCore(data, offset, length);
  return MD2Final(&ctx_, digest_, sizeof(digest_));
}

void HashAlgorithmMD5::HashCore(const u8 *data, size_t offset, size_t length) {
  if (data) MD5Update(&ctx_, data + offset, length);
}

int HashAlgorithmMD5::HashFinal(const u8 *data, size_t offset, size_t length) {
  if (length) HashCore(data, offset, length);
  return MD5Final(&ctx_, digest_, sizeof(digest_));
}

void HashAlgorithmSHA1::HashCore(const u8 *data, size_t offset, size_t length) {
  if (data) sha1_update(&ctx_, data + offset, length);
}

// sha1_final gives no result code, so success is reported unconditionally. The digest stays in the
// context, where GetHash reads it through sha1_result.
int HashAlgorithmSHA1::HashFinal(const u8 *data, size_t offset, size_t length) {
  if (length) HashCore(data, offset, length);
  sha1_final(&ctx_);
  return HASH_OK;
}

// The size picks the context, algorithm number and update routine together. SHA-224 and SHA-256
// share one context and update function and differ in initial state and finish; SHA-384 and
// SHA-512 pair up likewise. Another size keeps the member defaults, no routine and number 0.
void HashAlgorithmSHA2::Initialize() {
  switch (size_) {
    case SHA224_DIGEST_SIZE:
      sha224_init(&ctx256_);
      id_ = HASH_ALG_SHA224;
      routine_ = Routine::k256;
      break;
    case SHA256_DIGEST_SIZE:
      sha256_init(&ctx256_);
      id_ = HASH_ALG_SHA256;
      routine_ = Routine::k256;
      break;
    case SHA384_DIGEST_SIZE:
      sha384_init(&ctx512_);
      id_ = HASH_ALG_SHA384;
      routine_ = Routine::k512;
      break;
    case SHA512_DIGEST_SIZE:
      sha512_init(&ctx512_);
      id_ = HASH_ALG_SHA512;
      routine_ = Routine::k512;
      break;
    default:
      break;
  }
}

void HashAlgorithmSHA2::HashCore(const u8 *data, size_t offset, size_t length) {
  if (!data) return;
  if (routine_ == Routine::k256) {
    sha256_update(&ctx256_, data + offset, length);
  } else if (routine_ == Routine::k512) {
    sha512_update(&ctx512_, data + offset, length);
  }
}

int HashAlgorithmSHA2::HashFinal(const u8 *data, size_t offset, size_t length) {
  // For an unsupported size this reports success without touching the digest, which stays zero.
  if (routine_ == Routine::kNone) return HASH_OK;
  if (length) HashCore(data, offset, length);
  // The whole 64-byte buffer is offered, enough for each variant. With kNone already handled, the
  // default branch is SHA-512.
  switch (size_) {
    case SHA224_DIGEST_SIZE:
      return sha224_final(&ctx256_, digest_, sizeof(digest_));
    case SHA256_DIGEST_SIZE:
      return sha256_final(&ctx256_, digest_, sizeof(digest_));
    case SHA384_DIGEST_SIZE:
      return sha384_final(&ctx512_, digest_, sizeof(digest_));
    default:
      return sha512_final(&ctx512_, digest_, sizeof(digest_));
  }
}

// The constructors initialise the contexts, so a caller can feed data at once.
SharedRef<HashAlgorithm> CreateHashAlgorithm(unsigned type) {
  switch (type) {
    case HASH_ALG_MD2:
      return MakeShared<HashAlgorithmMD2>();
    case HASH_ALG_MD5:
      return MakeShared<HashAlgorithmMD5>();
    case HASH_ALG_SHA1:
      return MakeShared<HashAlgorithmSHA1>();
    case HASH_ALG_SHA224:
      return MakeShared<HashAlgorithmSHA2>(SHA224_DIGEST_SIZE);
    case HASH_ALG_SHA256:
      return MakeShared<HashAlgorithmSHA2>(SHA256_DIGEST_SIZE);
    case HASH_ALG_SHA384:
      return MakeShared<HashAlgorithmSHA2>(SHA384_DIGEST_SIZE);
    case HASH_ALG_SHA512:
      return MakeShared<HashAlgorithmSHA2>(SHA512_DIGEST_SIZE);
    default:
      return SharedRef<HashAlgorithm>();
  }
}

const char *GetHashAlgorithmOid(const HashAlgorithm *hash) {
  // Indexed by algorithm number, so the order must follow the HASH_ALG values and not the last
  // part of the identifiers: SHA-224 is entry 4 and ends in 4, but SHA-256 is entry 5 and ends in
  // 1. Entry 0 covers hash objects without a number.
  static const char *const kOids[] = {
      nullptr,
      "1.2.840.113549.2.2",
      "1.2.840.113549.2.5",
      "1.3.14.3.2.26",
      "2.16.840.1.101.3.4.2.4",
      "2.16.840.1.101.3.4.2.1",
      "2.16.840.1.101.3.4.2.2",
      "2.16.840.1.101.3.4.2.3",
  };
  if (!hash) return nullptr;
  unsigned id = hash->GetAlgorithmId();
  return id < sizeof(kOids) / sizeof(kOids[0]) ? kOids[id] : nullptr;
}
