// Key lists that callers hand to the verifier, signer names, and the lookups
// over them.
#pragma once

#include "platform/types.h"
#include "transport/crypto/public_key.h"

struct PublicKeyList {
  u64 count;
  const PublicKey *const *items;
};

// Key IDs of 8 bytes each.
struct KeyIdList {
  u64 count;
  const u8 *const *items;
};

// The user ID a certificate must carry; no terminator.
struct SignerName {
  u32 length;
  const u8 *data;
};

// count > 0 and every item present and complete.
bool key_list_complete(const PublicKeyList *list);
// The 8 bytes of key_id are among the list's items (none for a null list).
bool key_id_list_contains(const KeyIdList *list, const u8 *key_id);
// The first position whose key has key_id, else -1.
i64 key_list_index(const PublicKeyList *list, const u8 *key_id);
