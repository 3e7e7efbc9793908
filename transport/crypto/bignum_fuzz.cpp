// Fuzzes the big-number readers and the RSA and DSA checks on arbitrary key
// and signature bytes. Fields are length-prefixed (one byte each) so that
// numbers stay small enough for quick modular exponentiation.
#include <cstddef>
#include <cstdint>

#include "transport/crypto/bignum.h"
#include "transport/crypto/dsa.h"
#include "transport/crypto/hash_algorithm.h"
#include "transport/crypto/pkcs1.h"
#include "transport/crypto/rsa.h"

namespace {

// The next field: one length byte, then up to that many bytes.
ByteArray next_field(const uint8_t *&p, const uint8_t *end) {
  ByteArray out;
  if (p >= end) return out;
  size_t n = *p++;
  if (n > static_cast<size_t>(end - p)) n = static_cast<size_t>(end - p);
  if (n) out.Assign(static_cast<long>(n), p);
  p += n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *p = data, *end = data + size;
  if (size < 1) return 0;
  u8 selector = *p++;
  ByteArray f[7];
  for (ByteArray &field : f) field = next_field(p, end);

  // DSA with everything from the input.
  DsaVerify(f[0], f[1], f[2], f[3], f[4], f[5], f[6]);

  // RSA: key size from the selector, n and e from fields, then a check.
  SharedRef<RSAImpl> rsa = CreateRSAImpl();
  RSAPublicParameters params;
  params.n = f[2];
  params.e = f[1];
  if (rsa && rsa->SetKeySize(384 + 8u * (selector % 32)) && rsa->ImportPublicKey(params)) {
    ByteArray out;
    rsa->PublicOperation(f[0], out);
    SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(1 + selector % 7);
    RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), f[6], f[0], selector & 0x80);
  }

  // Plain arithmetic on equal-sized numbers.
  BigNum a, m, r, q;
  if (!f[3].IsEmpty() && !f[4].IsEmpty() && a.FromBytes(f[3].GetData(), static_cast<size_t>(f[3].GetLength()))) {
    if (m.Resize(a.GetCount()) && m.FromBytes(f[4].GetData(), static_cast<size_t>(f[4].GetLength())) &&
        m.GetCount() == a.GetCount()) {
      r.ModInverse(a, m);
      q.DivideSame(r, a, m);
    }
  }
  return 0;
}
