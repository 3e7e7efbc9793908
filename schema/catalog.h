// Names and sizes of the registered settings types, row for row beside the
// registry. Only test and diagnostic tools link it.
#pragma once

#include "platform/types.h"

struct SchemaCatalogRow {
  u32 type_id;
  const char *type_name;
  u32 size;  // bytes of the type's structure
  const char *get_name;
  const char *set_name;
  const char *free_name;
};

// Same order and count as SettingsTypeRegistry.
extern const SchemaCatalogRow SchemaCatalog[];
