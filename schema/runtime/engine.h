// The settings marshalling engine. Every generated settings function is a
// thin wrapper that hands its type's descriptor to one of these entry points,
// so each marshalling rule is implemented once, here.
#pragma once

#include <jansson.h>

#include "platform/types.h"

enum class SchemaKind : u8 {
  Integer,  // two's-complement integer of 1, 2, 4 or 8 bytes
  Bool,     // one byte, zero false, anything else true
};

// One settings type as the generator describes it.
struct SchemaType {
  SchemaKind kind;
  u32 size;        // bytes the type takes inside a packed structure
  bool is_signed;  // Integer: widened by sign extension when written
};

// Builds a new JSON value from the structure at `value` into `*out`.
int schema_write(const SchemaType *type, json_t **out, const void *value, int flags);
// Fills the structure at `out` from the borrowed JSON value `*in`.
int schema_read(const SchemaType *type, json_t **in, void *out, int flags);
// Gives back what the structure at `obj` owns, never the structure itself.
int schema_release(const SchemaType *type, void *ctx, void *obj, int flags);
