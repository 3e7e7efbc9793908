// Names, sizes and descriptors of the registered settings types, row for
// row beside the registry, and the typedefs that have no row. Only test and
// diagnostic tools link it.
#pragma once

#include <jansson.h>

#include <cstddef>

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

// A typedef without a type id, reached only as a member of other types.
struct SchemaTypedefRow {
  const char *type_name;
  const SchemaType *type;
  const char *target_name;
  int (*to_json)(json_t **out, const void *value, int flags);
  int (*from_json)(json_t **in, void *out, int flags);
  int (*release)(void *ctx, void *obj, int flags);
};

// Every unregistered typedef, in declaration order.
extern const SchemaTypedefRow SchemaTypedefCatalog[];
extern const std::size_t SchemaTypedefCatalogCount;
