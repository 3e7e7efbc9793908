// DSA signing with the fixed-width kit, for tests only: the caller picks k
// and the arithmetic is variable-time, so nothing shipped links this.
#pragma once

#include "update/catalogue/dsa_key.h"

// dsa_key_load_public, then x.
void dsa_key_load_private(dsa_key *key, const u8 *p, int p_length, const u8 *q, int q_length,
                          const u8 *g, int g_length, const u8 *y, int y_length, const u8 *x,
                          int x_length);

// Signs the digest h with nonce k. Returns 1, or 0 with r and s untouched
// when k is not in 1 .. q - 1 or gives r or s of zero.
int dsa_sign(const bn1024 *k, const bn1024 *h, const dsa_key *key, bn1024 *r, bn1024 *s);
