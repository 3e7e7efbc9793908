// The named functions of a generated settings type, each a call of the
// engine with the type's descriptor. Used by the generated sources only.
#pragma once

#include <cstddef>

#include "schema/runtime/engine.h"

// Writer, reader, entries, release and free entry of a record, array or
// typedef T described by `desc`.
#define SCHEMA_ENTRY_FUNCTIONS(T, desc)                                                      \
  int T##ToJson(json_t **out, const void *value, int flags) {                                 \
    return schema_write(&desc, out, value, flags);                                             \
  }                                                                                            \
  int T##FromJson(json_t **in, void *out, int flags) { return schema_read(&desc, in, out, flags); } \
  int T##SetEntry(json_t **out, const void *value, int flags) {                               \
    return schema_set_entry(&desc, out, value, flags);                                         \
  }                                                                                            \
  int T##GetEntry(json_t **in, void *out, int flags) {                                        \
    return schema_get_entry(&desc, in, out, flags);                                            \
  }                                                                                            \
  int T##Release(void *ctx, void *obj, int flags) { return schema_release(&desc, ctx, obj, flags); } \
  int T##FreeEntry(void *ctx, void *obj, int flags) {                                         \
    return schema_free_entry(&desc, ctx, obj, flags);                                          \
  }

// A typedef of a heap text that the registry holds directly: its writer and
// reader are the text kind's with capacity 0 and test nothing themselves.
#define SCHEMA_DIRECT_FUNCTIONS(T, text_desc)                                                \
  int T##ToJson(json_t **out, const void *value, int flags) {                                 \
    return schema_write(&text_desc, out, value, flags);                                        \
  }                                                                                            \
  int T##FromJson(json_t **in, void *out, int flags) { return schema_read(&text_desc, in, out, flags); }

// JsonWrite<K>, JsonRead<K> and JsonRelease<K> of a scalar kind K.
#define SCHEMA_SCALAR_FUNCTIONS(K, desc)                                                     \
  int JsonWrite##K(json_t **out, const void *value, int flags) {                              \
    return schema_write(&desc, out, value, flags);                                             \
  }                                                                                            \
  int JsonRead##K(json_t **in, void *out, int flags) { return schema_read(&desc, in, out, flags); } \
  int JsonRelease##K(void *ctx, void *obj, int flags) { return schema_release(&desc, ctx, obj, flags); }

// The text kind K's writer and reader with a capacity (0 for a heap text)
// and its release.
#define SCHEMA_TEXT_FUNCTIONS(K, desc)                                                       \
  int JsonWrite##K(json_t **out, char *const *text, int, std::size_t capacity) {              \
    return schema_write_text(out, text, capacity);                                             \
  }                                                                                            \
  int JsonRead##K(json_t **in, char **text, int, std::size_t capacity) {                      \
    return schema_read_text(in, text, capacity);                                               \
  }                                                                                            \
  int JsonRelease##K(void *ctx, void *obj, int flags) { return schema_release(&desc, ctx, obj, flags); }
