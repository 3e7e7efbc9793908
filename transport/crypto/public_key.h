// PublicKey: an RSA or DSA public key as OpenPGP multiprecision integers,
// with its 8-byte key ID and creation time, in which callers hand keys to
// the signature verifier.
#pragma once

#include <cstddef>

#include "platform/types.h"

enum : u32 {
  PUBLIC_KEY_EMPTY = 0,
  PUBLIC_KEY_DSA = 1,
  PUBLIC_KEY_RSA = 2,
};

// Components: RSA 0 = modulus n, 1 = exponent e; DSA 0 = p, 1 = q, 2 = g, 3 = y.
constexpr int PUBLIC_KEY_COMPONENTS = 4;

// An OpenPGP multiprecision integer: (bits + 7) / 8 bytes, most significant
// first.
struct KeyComponent {
  u16 bits;
  const u8 *data;
  u8 owned;  // data was allocated for this component
};

struct PublicKey {
  u32 type;
  const u8 *key_id;  // 8 bytes, not owned
  u64 created;       // seconds since 1970-01-01 UTC, or 0
  KeyComponent components[PUBLIC_KEY_COMPONENTS];
};

// Stores type and key-ID pointer and points components 0 and 1 (and 2 and
// 3 when data2 is given) at the caller's bytes; nothing is copied.
void public_key_init(PublicKey *key, int type, const u8 *key_id, const u64 *created, u32 bits0,
                     const u8 *data0, u32 bits1, const u8 *data1, u32 bits2, const u8 *data2,
                     u32 bits3, const u8 *data3);
// Frees owned data and empties the component.
void key_component_free(KeyComponent *component);

// --- component accessors ---
// Points the component at the caller's bytes (an owned value is freed first).
void key_component_set(KeyComponent *component, u32 bits, const u8 *data);
// Owned zeroed storage for bits bits -> its bytes; none without memory (the
// component then empty).
u8 *key_component_alloc(KeyComponent *component, u32 bits);
size_t key_component_length(const KeyComponent *component);
bool key_component_has_data(const KeyComponent *component);

// --- key accessors ---
// RSA with n and e, or DSA with all four components.
bool public_key_is_complete(const PublicKey *key);
void public_key_set_created(PublicKey *key, u64 created);
void public_key_set_created32(PublicKey *key, u32 created);
