// DSA verification: w = s^-1, u1 = H w, u2 = r w (mod q),
// v = (g^u1 y^u2 mod p) mod q, valid when v = r.
#include "transport/crypto/dsa.h"

#include "transport/crypto/bignum.h"

namespace {

// bytes into a number of count words; false when they do not fit.
bool load(BigNum &out, const ByteArray &bytes, u32 count) {
  if (bytes.IsEmpty() || !bytes.GetData() || !out.Resize(count)) return false;
  return out.FromBytes(bytes.GetData(), static_cast<size_t>(bytes.GetLength())) &&
         out.GetCount() == count;
}

// A number of its own size from bytes.
bool load_own(BigNum &out, const ByteArray &bytes) {
  return !bytes.IsEmpty() && bytes.GetData() &&
         out.FromBytes(bytes.GetData(), static_cast<size_t>(bytes.GetLength()));
}

}  // namespace

int DsaVerify(const ByteArray &r_bytes, const ByteArray &s_bytes, const ByteArray &p_bytes,
              const ByteArray &q_bytes, const ByteArray &g_bytes, const ByteArray &y_bytes,
              const ByteArray &h_bytes) {
  BigNum p, q, g, y, r, s, h;
  if (!load_own(p, p_bytes) || !load_own(q, q_bytes)) return DSA_INVALID_INPUT;
  u32 qn = q.GetCount(), pn = p.GetCount();
  if (!load(r, r_bytes, qn) || !load(s, s_bytes, qn) || !load(g, g_bytes, pn) ||
      !load(y, y_bytes, pn) || !load_own(h, h_bytes)) {
    return DSA_INVALID_INPUT;
  }
  // 0 < r < q and 0 < s < q; otherwise a crafted pair could match any digest.
  if (r.IsZero() || s.IsZero() || r.Compare(q) != -1 || s.Compare(q) != -1) return DSA_INVALID_INPUT;

  BigNum w, u1, u2, t1, t2, v, quotient, rem;
  if (!w.ModInverse(s, q)) return DSA_INVALID_INPUT;
  // The digest's leftmost words when it is longer than q.
  if (!h.ResizeKeep(qn, true)) return DSA_INVALID_INPUT;
  if (!u1.ModMul(h, w, q) || !u2.ModMul(r, w, q)) return DSA_INVALID_INPUT;
  if (!u1.ResizeKeep(pn, false) || !u2.ResizeKeep(pn, false)) return DSA_INVALID_INPUT;
  if (!t1.ModExp(g, u1, p) || !t2.ModExp(y, u2, p) || !v.ModMul(t1, t2, p)) return DSA_INVALID_INPUT;
  if (!q.ResizeKeep(v.GetCount(), false) || !r.ResizeKeep(v.GetCount(), false) ||
      !quotient.DivideSame(rem, v, q)) {
    return DSA_INVALID_INPUT;
  }
  return r.Equals(rem) ? DSA_VALID : DSA_MISMATCH;
}
