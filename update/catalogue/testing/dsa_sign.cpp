// Test-side DSA signing over the fixed-width kit.
#include "update/catalogue/testing/dsa_sign.h"

void dsa_key_load_private(dsa_key *key, const u8 *p, int p_length, const u8 *q, int q_length,
                          const u8 *g, int g_length, const u8 *y, int y_length, const u8 *x,
                          int x_length) {
  dsa_key_load_public(key, p, p_length, q, q_length, g, g_length, y, y_length);
  bn_from_bytes(&key->x, x, x_length);
}

int dsa_sign(const bn1024 *k, const bn1024 *h, const dsa_key *key, bn1024 *r, bn1024 *s) {
  if (bn_compare(k, &key->q) >= 0) return 0;
  bn1024 k_inverse, gk, r_out, xr, s_out;
  if (!bn_mod_inverse(&k_inverse, k, &key->q) || !bn_mod_exp(&gk, &key->g, k, &key->p)) return 0;
  bn_divmod(nullptr, &r_out, &gk, &key->q);
  bn_mod_mul(&xr, &key->x, &r_out, &key->q);
  // h is a digest below 2^160, so x * r mod q + h stays below 2^161.
  bn_add(&xr, h);
  bn_mod_mul(&s_out, &k_inverse, &xr, &key->q);
  if (bn_is_zero(&r_out) || bn_is_zero(&s_out)) return 0;
  *r = r_out;
  *s = s_out;
  return 1;
}
