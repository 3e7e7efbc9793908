// Dispatch of the engine's entry points on the kind of the described type.
// The flags argument exists for the common shape of all operations; it is
// handed on to member operations and never read.
#include "schema/runtime/engine.h"

#include "schema/runtime/scalar.h"

int schema_write(const SchemaType *type, json_t **out, const void *value,
                 [[maybe_unused]] int flags) {
  switch (type->kind) {
    case SchemaKind::Integer:
      return schema_write_integer(type, out, value);
    case SchemaKind::Bool:
      return schema_write_bool(out, value);
  }
  return -1;
}

int schema_read(const SchemaType *type, json_t **in, void *out, [[maybe_unused]] int flags) {
  switch (type->kind) {
    case SchemaKind::Integer:
      return schema_read_integer(type, in, out);
    case SchemaKind::Bool:
      return schema_read_bool(in, out);
  }
  return -1;
}

int schema_release(const SchemaType *type, void *ctx, void *obj, [[maybe_unused]] int flags) {
  switch (type->kind) {
    case SchemaKind::Integer:
    case SchemaKind::Bool:
      return schema_release_scalar(ctx, obj);
  }
  return -1;
}
