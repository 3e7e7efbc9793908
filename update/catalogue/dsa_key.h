// DSA (FIPS 186) over the fixed-width kit: the key record, loading its
// public numbers and verifying a signature. Signing lives with the tests.
#pragma once

#include "update/catalogue/bn1024.h"

struct dsa_key {
  bn1024 p;
  bn1024 q;
  bn1024 g;
  bn1024 y;
  bn1024 x;  // zero unless loaded for signing
};

// Loads the four public numbers from big-endian bytes; x becomes 0.
void dsa_key_load_public(dsa_key *key, const u8 *p, int p_length, const u8 *q, int q_length,
                         const u8 *g, int g_length, const u8 *y, int y_length);

// p of 1024 bits, q of 160 bits, g and y in 1 .. p - 1.
bool dsa_key_is_sound(const dsa_key *key);

// 1 when (r, s) signs the digest h under key, else 0. Requires 0 < r < q,
// 0 < s < q and a sound key.
int dsa_verify(const bn1024 *r, const bn1024 *s, const bn1024 *h, const dsa_key *key);
