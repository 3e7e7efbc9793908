// EMSA-PKCS1-v1_5 encoding and the RSA signature check.
#include "transport/crypto/pkcs1.h"

#include <cstring>

#include "transport/crypto/asn1.h"
#include "transport/crypto/hash_algorithm.h"
#include "transport/crypto/rsa.h"

namespace {

// T = DER of DigestInfo { { algorithm OID, NULL }, OCTET STRING digest }.
bool digest_info(const char *oid, const ByteArray &digest, ByteArray &out) {
  ByteArray oid_der;
  // The OID text is encoded and then parsed back, because AddChild takes an element and not raw
  // bytes.
  if (!asn1_oid_from_text(oid, &oid_der)) return false;
  SharedRef<ASN1> oid_element = ASN1::ParseShared(oid_der, false);
  if (!oid_element) return false;
  ASN1 algorithm(ASN1_TAG_SEQUENCE);
  ASN1 octets(ASN1_TAG_OCTET_STRING, digest);
  ASN1 info(ASN1_TAG_SEQUENCE);
  // The calls follow the field order of DigestInfo, and the first failure stops the chain before
  // anything is encoded.
  if (!algorithm.AddChild(*oid_element) || !algorithm.AddChild(ASN1(ASN1_TAG_NULL)) ||
      !info.AddChild(algorithm) || !info.AddChild(octets)) {
    return false;
  }
  ByteArray encoding = info.GetEncoding();
  return !encoding.IsEmpty() && out.CopyFrom(encoding);
}

}  // namespace

// Builds the complete expected block for a key of k bytes. out is assigned only at the end, so a
// failure leaves it as it was.
int HashAlgorithm::EncodePkcs1v15(const ByteArray &digest, int k, ByteArray &out,
                                  bool with_digest_info) {
  if (digest.GetLength() != static_cast<long>(GetHashSize())) return 0;
  ByteArray t;
  const char *oid = GetHashAlgorithmOid(this);
  // Without a known OID, or with the flag off, T is the bare digest.
  if (oid && with_digest_info) {
    if (!digest_info(oid, digest, t)) return 0;
  } else if (!t.CopyFrom(digest)) {
    return 0;
  }
  // The 3 stands for the bytes 00, 01 and the 00 before T. With a 51-byte T and k = 256, ps is
  // 202. The next line holds the run of FF at 8 or more.
  long ps = k - t.GetLength() - 3;
  if (ps <= 7) ps = 8;
  // EM = 00 01 FF..FF 00 T
  ByteArray em;
  if (!em.SetSize(t.GetLength() + ps + 3)) return 0;
  u8 *p = em.GetData();
  // Only the 01 and the FF run are written here; the two 00 bytes rely on SetSize delivering
  // zeroed storage.
  p[1] = 0x01;
  memset(p + 2, 0xFF, static_cast<size_t>(ps));
  if (!ByteArray::CopyBytes(t, 0, em, ps + 3, t.GetLength())) return 0;
  out.Share(em);
  return 1;
}

// Recovers the block from the signature and compares it whole with freshly encoded ones, so no
// padding has to be parsed.
int RsaVerifyPkcs1v15(RSAImpl *key, HashAlgorithm *hash, const ByteArray &digest,
                      const ByteArray &signature, bool with_digest_info) {
  if (!hash || !key || signature.IsEmpty()) return 0;
  long k = static_cast<long>(key->GetKeySize() >> 3);
  ByteArray s, m, padded, em1, em2;
  if (!signature.StripLeadingZeros(s)) return 0;
  if (!key->PublicOperation(s, m)) return 0;
  // The block starts with 00, which is lost when the result is held as a number, so it is padded
  // back to k bytes before comparing.
  if (!ByteArray::LeftPad(m, k, padded)) return 0;
  if (!hash->EncodePkcs1v15(digest, static_cast<int>(k), em1, with_digest_info) ||
      !hash->EncodePkcs1v15(digest, static_cast<int>(k), em2, !with_digest_info)) {
    return 0;
  }
  return padded.Equals(em1) || padded.Equals(em2) ? 1 : 0;
}
