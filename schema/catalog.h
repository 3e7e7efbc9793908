// Names, sizes and descriptors of the registered settings types, row for
// row beside the registry. Only test and diagnostic tools link it.
#pragma once

#include "platform/types.h"

struct SchemaType;

struct SchemaCatalogRow {
  u32 type_id;
  const char *type_name;
  u32 size;  // bytes of the type's structure
  const char *get_name;
  const char *set_name;
  const char *free_name;
  const SchemaType *type;  // the type's descriptor; null for the unknown type
};

// Same order and count as SettingsTypeRegistry.
extern const SchemaCatalogRow SchemaCatalog[];
