// The text kinds: heap texts that the structure owns, and texts held in a
// buffer of fixed capacity inside the structure. A buffer of capacity N
// holds at most N-1 bytes of text in both directions, so whatever is
// written can be read back.
#include <cstdlib>
#include <cstring>

#include "schema/runtime/rules.h"

int schema_write_text(json_t **out, const void *text, std::size_t capacity) {
  if (!out || !text) return -1;
  const char *s = static_cast<const char *>(schema_load_pointer(text));
  if (!s) return -1;
  // A buffer may lack its terminator; never look beyond its capacity.
  const std::size_t length = capacity ? strnlen(s, capacity) : std::strlen(s);
  if (capacity && length >= capacity) return -1;
  json_t *json = json_stringn(s, length);  // null for text that is not UTF-8
  *out = json;
  return json ? 0 : -1;
}

int schema_read_text(json_t **in, void *text, std::size_t capacity) {
  if (!text || !in || !*in || !json_is_string(*in)) return -1;
  const char *s = json_string_value(*in);
  const std::size_t length = json_string_length(*in);
  // A text with U+0000 inside cannot be held as a C string whole.
  if (std::memchr(s, '\0', length)) return -1;
  if (capacity) {
    char *buffer = static_cast<char *>(schema_load_pointer(text));
    if (!buffer || length >= capacity) return -1;
    std::memcpy(buffer, s, length + 1);
    return 0;
  }
  char *copy = static_cast<char *>(schema_malloc(length + 1));
  if (!copy) return -1;
  std::memcpy(copy, s, length + 1);
  // Whatever the pointer held before belongs to the caller.
  schema_store_pointer(text, copy);
  return 0;
}

int schema_release_text(void *ctx, void *obj, bool secret) {
  if (!obj || !ctx) return -1;
  char *s = static_cast<char *>(schema_load_pointer(obj));
  if (s && secret) explicit_bzero(s, std::strlen(s));
  std::free(s);
  schema_store_pointer(obj, nullptr);
  return 0;
}

int schema_write_inline_text(const SchemaType *type, json_t **out, const void *value) {
  if (!value && type->guarded) return 0;
  return schema_write_text(out, &value, type->size);
}

int schema_read_inline_text(const SchemaType *type, json_t **in, void *out) {
  if (!out && type->guarded) return -1;
  return schema_read_text(in, &out, type->size);
}

// The buffer is part of the structure and owns nothing.
int schema_release_inline_text(const SchemaType *type, void *obj) {
  return !obj && type->guarded ? -1 : 0;
}
