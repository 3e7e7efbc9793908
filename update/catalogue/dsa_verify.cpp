// DSA signature check with the fixed-width kit.
#include "update/catalogue/dsa_key.h"

void dsa_key_load_public(dsa_key *key, const u8 *p, int p_length, const u8 *q, int q_length,
                         const u8 *g, int g_length, const u8 *y, int y_length) {
  bn_from_bytes(&key->p, p, p_length);
  bn_from_bytes(&key->q, q, q_length);
  bn_from_bytes(&key->g, g, g_length);
  bn_from_bytes(&key->y, y, y_length);
  bn_set_word(&key->x, 0);
}

bool dsa_key_is_sound(const dsa_key *key) {
  constexpr bn_word TOP_BIT = 0x80000000u;
  // Word 4 of q holds bits 128 to 159, so a length of 20 bytes with that top bit set means exactly
  // 160 bits.
  return (key->p.w[BN_WORDS - 1] & TOP_BIT) && bn_byte_length(&key->q) == 20 &&
         (key->q.w[4] & TOP_BIT) && !bn_is_zero(&key->g) && bn_compare(&key->g, &key->p) < 0 &&
         !bn_is_zero(&key->y) && bn_compare(&key->y, &key->p) < 0;
}

int dsa_verify(const bn1024 *r, const bn1024 *s, const bn1024 *h, const dsa_key *key) {
  if (bn_is_zero(r) || bn_is_zero(s) || bn_compare(r, &key->q) >= 0 ||
      bn_compare(s, &key->q) >= 0 || !dsa_key_is_sound(key)) {
    return 0;
  }
  bn1024 w, u1, u2, v1, v2, v;
  if (!bn_mod_inverse(&w, s, &key->q)) return 0;
  // With w = 1/s mod q, signing's s = (h + x * r) / k gives u1 + x * u2 = k mod q. As y is g^x,
  // the product below is g^k mod p, and its remainder mod q equals r for a genuine signature.
  bn_mod_mul(&u1, h, &w, &key->q);
  bn_mod_mul(&u2, r, &w, &key->q);
  bn_mod_exp(&v1, &key->g, &u1, &key->p);
  bn_mod_exp(&v2, &key->y, &u2, &key->p);
  bn_mod_mul(&v, &v1, &v2, &key->p);
  bn_divmod(nullptr, &v, &v, &key->q);
  return bn_equal(&v, r);
}
