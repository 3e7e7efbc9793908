// The settings type registry: maps a settings type id and an operation name
// ("get", "set" or "free") to the generated function that performs it. It is
// the only way into the settings marshalling from outside.
#pragma once

#include <jansson.h>

#include <cstddef>

#include "platform/types.h"

// Fills the structure at `out` from the borrowed JSON value `*in`.
using SettingsGetFn = int (*)(json_t **in, void *out, int flags);
// Stores a new JSON value, owned by the caller, built from `in` in `*out`.
using SettingsSetFn = int (*)(json_t **out, const void *in, int flags);
// Releases what the structure at `obj` owns; `ctx` is a non-null token.
using SettingsFreeFn = int (*)(void *ctx, void *obj, int flags);
// What the lookup hands out; the caller converts it back to the shape of
// the operation it asked for, and to no other.
using SettingsFn = void (*)();

struct SettingsTypeEntry {
  u32 type_id;
  SettingsGetFn get;
  SettingsSetFn set;
  SettingsFreeFn free;
};

// Sorted strictly ascending by unsigned type id; row 0 is the unknown type.
extern const SettingsTypeEntry SettingsTypeRegistry[];
extern const std::size_t SettingsTypeRegistryCount;

// The function of `op` for the type, or null for an unknown id or an
// operation other than exactly "get", "set" or "free". The id is taken as
// an unsigned 32-bit number.
SettingsFn SettingsTypeLookup(int type_id, const char *op);

// bsearch comparison of an unsigned 32-bit key with a registry row.
int SettingsTypeCompare(const void *key, const void *entry);

// The functions of the unknown type (id 0): "get" and "set" fail and touch
// nothing, "free" releases nothing and succeeds. None of them prints.
int SettingsTypeUnknown(json_t **in, void *out, int flags);
int SettingsTypeUnknown(json_t **out, const void *in, int flags);
int SettingsTypeUnknown(void *ctx, void *obj, int flags);
