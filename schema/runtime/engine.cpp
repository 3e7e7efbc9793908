// Dispatch of the engine's entry points on the kind of the described type,
// the typedef rules, and the registry's entry wrappers. The flags argument
// exists for the common shape of all operations; it is handed on to member
// operations and never read.
#include "schema/runtime/engine.h"

#include "schema/runtime/rules.h"

namespace {

// A typedef writes as its target; a null structure writes nothing.
int write_alias(const SchemaType *type, json_t **out, const void *value, int flags) {
  // Returning before `*out` is touched means the caller still sees whatever it stored there, so
  // `*out` has to be initialised beforehand.
  if (!value) return 0;
  return schema_write(type->element, out, value, flags) == 0 ? 0 : -1;
}

int read_alias(const SchemaType *type, json_t **in, void *out, int flags) {
  if (!out) return -1;
  return schema_read(type->element, in, out, flags) == 0 ? 0 : -1;
}

int release_alias(const SchemaType *type, void *ctx, void *obj, bool secret) {
  // An unguarded inline text releases a null address with 0, so this test is what makes a typedef
  // of one return -1.
  if (!obj) return -1;
  return schema_release_value(type->element, ctx, obj, secret) < 0 ? -1 : 0;
}

}  // namespace

// The descriptor is read at once and must not be null. Null `value` is left to each kind: scalars
// refuse it, while a record gives an empty object and 0.
int schema_write(const SchemaType *type, json_t **out, const void *value, int flags) {
  switch (type->kind) {
    case SchemaKind::Integer:
      return schema_write_integer(type, out, value);
    case SchemaKind::Bool:
      return schema_write_bool(out, value);
    case SchemaKind::Char:
      return schema_write_char(out, value);
    case SchemaKind::Text:
      return schema_write_text(out, value, 0);
    case SchemaKind::InlineText:
      return schema_write_inline_text(type, out, value);
    case SchemaKind::Record:
      return schema_write_record(type, out, value, flags);
    case SchemaKind::Array:
      return schema_write_array(type, out, value, flags);
    case SchemaKind::FixedArray:
      return schema_write_fixed_array(type, out, value, flags);
    case SchemaKind::Alias:
      return write_alias(type, out, value, flags);
  }
  return -1;
}

// A record read stops at its first bad member and undoes nothing: the members before it stay
// filled, along with the heap texts allocated for them.
int schema_read(const SchemaType *type, json_t **in, void *out, int flags) {
  switch (type->kind) {
    case SchemaKind::Integer:
      return schema_read_integer(type, in, out);
    case SchemaKind::Bool:
      return schema_read_bool(in, out);
    case SchemaKind::Char:
      return schema_read_char(in, out);
    case SchemaKind::Text:
      return schema_read_text(in, out, 0);
    case SchemaKind::InlineText:
      return schema_read_inline_text(type, in, out);
    case SchemaKind::Record:
      return schema_read_record(type, in, out, flags);
    case SchemaKind::Array:
      return schema_read_array(type, in, out, flags);
    case SchemaKind::FixedArray:
      return schema_read_fixed_array(type, in, out, flags);
    case SchemaKind::Alias:
      return read_alias(type, in, out, flags);
  }
  return -1;
}

int schema_release_value(const SchemaType *type, void *ctx, void *obj, bool secret) {
  // The flag can be turned on here but never off, so a text inside a secret record member is wiped
  // although its own descriptor does not ask for it.
  secret = secret || type->secret;
  switch (type->kind) {
    case SchemaKind::Integer:
    case SchemaKind::Bool:
    case SchemaKind::Char:
      return schema_release_scalar(ctx, obj);
    case SchemaKind::Text:
      return schema_release_text(ctx, obj, secret);
    case SchemaKind::InlineText:
      return schema_release_inline_text(type, obj);
    case SchemaKind::Record:
      // `ctx` is dropped because a record hands its members a context of its own; a null `ctx`
      // therefore fails for scalars and texts but not here.
      return schema_release_record(type, obj, secret);
    case SchemaKind::Array:
      return schema_release_array(type, obj, secret);
    case SchemaKind::FixedArray:
      return schema_release_fixed_array(type, obj, secret);
    case SchemaKind::Alias:
      return release_alias(type, ctx, obj, secret);
  }
  return -1;
}

int schema_release(const SchemaType *type, void *ctx, void *obj, [[maybe_unused]] int flags) {
  return schema_release_value(type, ctx, obj, false);
}

int schema_set_entry(const SchemaType *type, json_t **out, const void *value, int flags) {
  // The record writer stores through `out` without testing it, so a null has to be stopped before
  // the dispatch.
  if (!out) return -1;
  return schema_write(type, out, value, flags) == 0 ? 0 : -1;
}

int schema_get_entry(const SchemaType *type, json_t **in, void *out, int flags) {
  if (!in) return -1;
  return schema_read(type, in, out, flags) == 0 ? 0 : -1;
}

int schema_free_entry(const SchemaType *type, void *ctx, void *obj, int flags) {
  // The record release never sees `ctx`, so without this test a null one would go unnoticed for
  // that kind.
  if (!ctx) return -1;
  return schema_release(type, ctx, obj, flags) == 0 ? 0 : -1;
}
