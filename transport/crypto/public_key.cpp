// PublicKey records and their components.
#include "transport/crypto/public_key.h"

#include <cstdlib>

// Frees data only when owned is set, as key_component_alloc does; bytes handed in by a caller are
// left alone. Resetting the fields makes a second call do nothing.
void key_component_free(KeyComponent *component) {
  if (!component) return;
  if (component->owned) free(const_cast<u8 *>(component->data));
  component->bits = 0;
  component->data = nullptr;
  component->owned = 0;
}

void key_component_set(KeyComponent *component, u32 bits, const u8 *data) {
  if (!component) return;
  // Must run before the new values go in, or an owned buffer would leak. It also leaves owned at
  // 0, which marks data as the caller's.
  key_component_free(component);
  component->bits = static_cast<u16>(bits);
  component->data = data;
}

u8 *key_component_alloc(KeyComponent *component, u32 bits) {
  if (!component) return nullptr;
  key_component_free(component);
  // Bits round up to whole bytes: 1023 gives (1023 + 7) / 8 = 128. For 0 bits one byte is still
  // requested, because calloc of size 0 may return null, which would look like a lack of memory.
  auto *data = static_cast<u8 *>(calloc((bits + 7) / 8 ? (bits + 7) / 8 : 1, 1));
  if (!data) return nullptr;
  component->bits = static_cast<u16>(bits);
  component->data = data;
  component->owned = 1;
  return data;
}

size_t key_component_length(const KeyComponent *component) {
  return component ? (component->bits + 7u) / 8u : 0;
}

bool key_component_has_data(const KeyComponent *component) {
  return component && component->data;
}

void public_key_init(PublicKey *key, int type, const u8 *key_id, const u64 *created, u32 bits0,
                     const u8 *data0, u32 bits1, const u8 *data1, u32 bits2, const u8 *data2,
                     u32 bits3, const u8 *data3) {
  if (!key) return;
  key->type = static_cast<u32>(type);
  key->key_id = key_id;
  key->created = created ? *created : 0;
  // Overwrites without freeing, since a fresh key may hold garbage that key_component_free would
  // take for an owned pointer.
  for (KeyComponent &component : key->components) component = KeyComponent{0, nullptr, 0};
  key_component_set(&key->components[0], bits0, data0);
  key_component_set(&key->components[1], bits1, data1);
  // Without data2 both components stay empty, even when data3 is given.
  if (data2) {
    key_component_set(&key->components[2], bits2, data2);
    key_component_set(&key->components[3], bits3, data3);
  }
}

// Looks at pointers only, not bit counts; types other than RSA and DSA are never complete.
bool public_key_is_complete(const PublicKey *key) {
  if (!key) return false;
  const KeyComponent *c = key->components;
  if (key->type == PUBLIC_KEY_RSA) return c[0].data && c[1].data;
  if (key->type == PUBLIC_KEY_DSA) return c[0].data && c[1].data && c[2].data && c[3].data;
  return false;
}

void public_key_set_created(PublicKey *key, u64 created) {
  if (key) key->created = created;
}

void public_key_set_created32(PublicKey *key, u32 created) {
  if (key) key->created = created;
}
