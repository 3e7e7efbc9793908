// The marshalling rules of each kind, behind the dispatch of engine.cpp.
// Internal to the engine.
#pragma once

#include <cstring>

#include "schema/runtime/engine.h"

// Pointers and counts inside packed structures, copied byte by byte.
inline void *schema_load_pointer(const void *at) {
  void *p;
  std::memcpy(&p, at, sizeof p);
  return p;
}
inline void schema_store_pointer(void *at, const void *p) {
  std::memcpy(at, &p, sizeof p);
}
inline i32 schema_load_count(const void *at) {
  i32 n;
  std::memcpy(&n, at, sizeof n);
  return n;
}
inline void schema_store_count(void *at, i32 n) {
  std::memcpy(at, &n, sizeof n);
}

// The engine's allocations, which the test seam can make fail.
void *schema_malloc(std::size_t size);
void *schema_calloc(std::size_t count, std::size_t size);

// The release of any type; `secret` asks for what is freed to be wiped
// first. Records and arrays hand their own context down.
int schema_release_value(const SchemaType *type, void *ctx, void *obj, bool secret);

int schema_write_integer(const SchemaType *type, json_t **out, const void *value);
int schema_read_integer(const SchemaType *type, json_t **in, void *out);
int schema_write_bool(json_t **out, const void *value);
int schema_read_bool(json_t **in, void *out);
int schema_write_char(json_t **out, const void *value);
int schema_read_char(json_t **in, void *out);
// A scalar owns nothing; the release only checks its arguments.
int schema_release_scalar(void *ctx, void *obj);

int schema_write_inline_text(const SchemaType *type, json_t **out, const void *value);
int schema_read_inline_text(const SchemaType *type, json_t **in, void *out);
int schema_release_text(void *ctx, void *obj, bool secret);
int schema_release_inline_text(const SchemaType *type, void *obj);

int schema_write_record(const SchemaType *type, json_t **out, const void *value, int flags);
int schema_read_record(const SchemaType *type, json_t **in, void *out, int flags);
int schema_release_record(const SchemaType *type, void *obj, bool secret);

int schema_write_array(const SchemaType *type, json_t **out, const void *value, int flags);
int schema_read_array(const SchemaType *type, json_t **in, void *out, int flags);
int schema_release_array(const SchemaType *type, void *obj, bool secret);

int schema_write_fixed_array(const SchemaType *type, json_t **out, const void *value, int flags);
int schema_read_fixed_array(const SchemaType *type, json_t **in, void *out, int flags);
int schema_release_fixed_array(const SchemaType *type, void *obj, bool secret);
