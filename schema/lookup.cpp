// Lookup of a settings type's functions by id and operation name.
#include <cstdlib>
#include <cstring>

#include "schema/registry.h"

// Finds a type's row by binary search and hands out one of its three functions, so the registry
// must stay sorted by ascending unsigned type_id. Comparing rather than subtracting keeps ids over
// 2^31 apart in order.
int SettingsTypeCompare(const void *key, const void *entry) {
  const u32 id = *static_cast<const u32 *>(key);
  const u32 row = static_cast<const SettingsTypeEntry *>(entry)->type_id;
  if (id == row) return 0;
  return id > row ? 1 : -1;
}

SettingsFn SettingsTypeLookup(int type_id, const char *op) {
  const u32 id = static_cast<u32>(type_id);
  const auto *row = static_cast<const SettingsTypeEntry *>(
      std::bsearch(&id, SettingsTypeRegistry, SettingsTypeRegistryCount,
                   sizeof SettingsTypeRegistry[0], SettingsTypeCompare));
  // Unknown id, null op and unknown op all give null.
  if (!row || !op) return nullptr;
  if (std::strcmp(op, "get") == 0) return reinterpret_cast<SettingsFn>(row->get);
  if (std::strcmp(op, "set") == 0) return reinterpret_cast<SettingsFn>(row->set);
  if (std::strcmp(op, "free") == 0) return reinterpret_cast<SettingsFn>(row->free);
  return nullptr;
}
