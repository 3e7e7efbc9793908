// Records: a JSON object with one key per member, members in declaration
// order. Every key is required when reading; keys the record does not name
// are ignored.
#include "schema/runtime/rules.h"

namespace {

const void *member_at(const void *record, const SchemaMember &m) {
  return static_cast<const u8 *>(record) + m.offset;
}

void *member_at(void *record, const SchemaMember &m) {
  return static_cast<u8 *>(record) + m.offset;
}

}  // namespace

// The object goes to the caller first, so that a failure leaves the members
// written before it in place.
int schema_write_record(const SchemaType *type, json_t **out, const void *value, int flags) {
  json_t *object = json_object();
  *out = object;
  if (!object) return -1;
  if (!value) return 0;
  for (u32 i = 0; i < type->count; ++i) {
    const SchemaMember &m = type->members[i];
    json_t *item = nullptr;
    if (schema_write(m.type, &item, member_at(value, m), flags) != 0) {
      json_decref(item);  // a part-built member value is never attached
      return -1;
    }
    // Takes the value over, also when it fails.
    if (json_object_set_new_nocheck(object, m.key, item) != 0) return -1;
  }
  return 0;
}

int schema_read_record(const SchemaType *type, json_t **in, void *out, int flags) {
  if (!out || !in) return -1;
  for (u32 i = 0; i < type->count; ++i) {
    const SchemaMember &m = type->members[i];
    json_t *item = json_object_get(*in, m.key);  // null for a non-object
    if (!item || schema_read(m.type, &item, member_at(out, m), flags) != 0) return -1;
  }
  return 0;
}

// Goes on past a failing member so that the others are still given back.
int schema_release_record(const SchemaType *type, void *obj, bool secret) {
  if (!obj) return -1;
  int result = 0;
  void *ctx = nullptr;
  for (u32 i = 0; i < type->count; ++i) {
    const SchemaMember &m = type->members[i];
    if (schema_release_value(m.type, &ctx, member_at(obj, m), secret || m.secret) != 0) result = -1;
  }
  return result;
}
