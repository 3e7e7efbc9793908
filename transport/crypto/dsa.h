// DSA signature verification over big-endian byte strings.
#pragma once

#include "transport/crypto/byte_array.h"

enum : int {
  DSA_VALID = 0,
  DSA_INVALID_INPUT = 1,  // bad values or an arithmetic failure
  DSA_MISMATCH = 3,
};

// Checks (r, s) over the digest h with domain (p, q, g) and public value y.
// r and s must lie in 1..q-1.
int DsaVerify(const ByteArray &r, const ByteArray &s, const ByteArray &p, const ByteArray &q,
              const ByteArray &g, const ByteArray &y, const ByteArray &h);
