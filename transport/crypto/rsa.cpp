// RSA public keys and the public-key operation.
#include "transport/crypto/rsa.h"

#include <cstring>

#include "transport/crypto/hash_algorithm.h"
#include "transport/crypto/pkcs1.h"

bool AsymmetricAlgorithm::SetKeySize(u32 bits) {
  // A refused size leaves the earlier key_size_ in place.
  if (!IsValidKeySize(bits)) return false;
  key_size_ = bits;
  return true;
}

bool RSACryptoServiceProvider::IsValidKeySize(u32 bits) const {
  // For example, 1020 lies in the range but is refused, since 1020 % 8 is 4.
  return bits >= 384 && bits <= 16384 && bits % 8 == 0;
}

bool RSAImpl::PrepareKey(u32 bits) {
  // Cleared before the steps that can fail, so after a failed resize or import PublicOperation
  // refuses to run instead of using a half-written key.
  key_loaded_ = false;
  return SetKeySize(bits) && n_.ResizeForBits(bits) && e_.ResizeForBits(bits);
}

bool RSAImpl::ImportPublicKey(const RSAPublicParameters &key) {
  // SetKeySize has to come before the import: the initial key size of 0 is refused here.
  if (!PrepareKey(GetKeySize())) return false;
  if (key.n.IsEmpty() || key.e.IsEmpty()) return false;
  if (!e_.FromBytes(key.e.GetData(), static_cast<size_t>(key.e.GetLength())) ||
      !n_.FromBytes(key.n.GetData(), static_cast<size_t>(key.n.GetLength()))) {
    return false;
  }
  key_loaded_ = true;
  return true;
}

bool RSAImpl::PublicOperation(const ByteArray &input, ByteArray &output) {
  if (!key_loaded_ || input.IsEmpty() || !input.GetData()) return false;
  BigNum x, y;
  if (!x.ResizeForBits(GetKeySize()) ||
      !x.FromBytes(input.GetData(), static_cast<size_t>(input.GetLength()))) {
    return false;
  }
  bool ok = y.ModExp(x, e_, n_);
  x.SetZero();
  if (!ok) return false;
  // Counts whole 32-bit words, so a 520-bit key gives 17 * 4 = 68 bytes, leading zeros included.
  long size = static_cast<long>(y.GetCount()) * 4;
  ByteArray out;
  if (!out.SetSize(size) || !y.ToBytes(out.GetData(), static_cast<size_t>(size))) return false;
  // Assigned last, so a failure above leaves the caller's output as it was.
  output = out;
  return true;
}

SharedRef<RSAImpl> CreateRSAImpl() { return MakeShared<RSAImpl>(); }

bool RsaVerifyWithHashType(RSAImpl *key, unsigned hash_type, const ByteArray &digest,
                           const ByteArray &signature, bool with_digest_info) {
  SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(hash_type ? hash_type : HASH_ALG_SHA1);
  if (!hash) return false;
  return RsaVerifyPkcs1v15(key, hash.Get(), digest, signature, with_digest_info) != 0;
}
