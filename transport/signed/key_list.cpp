// Lookups over the caller's key lists.
#include "transport/signed/key_list.h"

#include <cstring>

// One null or incomplete item fails the whole list, as does an empty one.
bool key_list_complete(const PublicKeyList *list) {
  if (!list || list->count == 0 || !list->items) return false;
  for (u64 i = 0; i < list->count; ++i) {
    if (!list->items[i] || !public_key_is_complete(list->items[i])) return false;
  }
  return true;
}

// Null items are skipped, and a null key_id matches nothing.
bool key_id_list_contains(const KeyIdList *list, const u8 *key_id) {
  if (!list || !list->items || !key_id) return false;
  for (u64 i = 0; i < list->count; ++i) {
    if (list->items[i] && memcmp(list->items[i], key_id, 8) == 0) return true;
  }
  return false;
}

// Items that are null or have no key ID are passed over but still counted, so the result indexes
// the caller's list: a null item followed by the match gives 1.
i64 key_list_index(const PublicKeyList *list, const u8 *key_id) {
  if (!list || !list->items || !key_id) return -1;
  for (u64 i = 0; i < list->count; ++i) {
    const PublicKey *key = list->items[i];
    if (key && key->key_id && memcmp(key->key_id, key_id, 8) == 0) return static_cast<i64>(i);
  }
  return -1;
}
