// Variable arrays (an items pointer and a signed 32-bit count, with optional
// bounds on the count) and fixed arrays (elements inline), both a JSON array
// in item order.
#include <cstdint>
#include <cstdlib>

#include "schema/runtime/rules.h"

namespace {

struct Items {
  u8 *items;
  i32 count;
};

Items load_items(const void *descriptor) {
  return {static_cast<u8 *>(schema_load_pointer(descriptor)),
          schema_load_count(static_cast<const u8 *>(descriptor) + kSchemaPointerSize)};
}

void store_items(void *descriptor, const void *items, i32 count) {
  schema_store_pointer(descriptor, items);
  schema_store_count(static_cast<u8 *>(descriptor) + kSchemaPointerSize, count);
}

bool within_bounds(const SchemaType *type, i64 count) {
  return count >= type->min_count && (type->max_count < 0 || count <= type->max_count);
}

// Appends elements 0 to n-1; a failing element's part-built value is dropped.
int write_elements(const SchemaType *element, json_t *array, const u8 *items, i64 n, int flags) {
  for (i64 i = 0; i < n; ++i) {
    json_t *item = nullptr;
    if (schema_write(element, &item, items + i * element->size, flags) != 0) {
      json_decref(item);
      return -1;
    }
    if (json_array_append_new(array, item) != 0) return -1;
  }
  return 0;
}

int read_elements(const SchemaType *element, json_t *array, u8 *items, i64 n, int flags) {
  for (i64 i = 0; i < n; ++i) {
    json_t *item = json_array_get(array, static_cast<std::size_t>(i));
    if (!item || schema_read(element, &item, items + i * element->size, flags) != 0) return -1;
  }
  return 0;
}

}  // namespace

int schema_write_array(const SchemaType *type, json_t **out, const void *value, int flags) {
  json_t *array = json_array();
  *out = array;
  if (!array) return -1;
  if (!value) return 0;
  const Items v = load_items(value);
  // A negative count is an empty array unless the array needs an element.
  if (!within_bounds(type, v.count < 0 ? 0 : v.count)) return -1;
  if (v.count <= 0) return 0;
  if (!v.items) return -1;
  return write_elements(type->element, array, v.items, v.count, flags);
}

// The bound is tested before anything is allocated, and the element block
// is zero-filled, so that a failed read leaves a structure the release can
// give back whole.
int schema_read_array(const SchemaType *type, json_t **in, void *out, int flags) {
  if (!out || !in || !json_is_array(*in)) return -1;
  const std::size_t size = json_array_size(*in);
  if (size > INT32_MAX || !within_bounds(type, static_cast<i64>(size))) return -1;
  const i32 count = static_cast<i32>(size);
  u8 *items = nullptr;
  if (count > 0) {
    // calloc refuses a product that overflows.
    items = static_cast<u8 *>(schema_calloc(size, type->element->size ? type->element->size : 1));
    if (!items) return -1;
  }
  store_items(out, items, count);
  return read_elements(type->element, *in, items, count, flags);
}

// A count above the maximum cannot be trusted to describe the block, so
// nothing is given back then. A count below the minimum still describes its
// block, and a failed read leaves such an empty array behind, which must be
// releasable. Every element is released, also after a failing one, then the
// block, wiped first when it holds secrets (bytes of a key are elements
// themselves); pointer and count are cleared so that a second release is
// harmless.
int schema_release_array(const SchemaType *type, void *obj, bool secret) {
  if (!obj) return -1;
  const Items v = load_items(obj);
  if (type->max_count >= 0 && v.count > type->max_count) return -1;
  if (v.count > 0 && !v.items) return -1;
  int result = 0;
  void *ctx = nullptr;
  for (i64 i = 0; i < v.count; ++i) {
    if (schema_release_value(type->element, &ctx, v.items + i * type->element->size, secret) != 0) result = -1;
  }
  if (secret && v.count > 0) explicit_bzero(v.items, static_cast<std::size_t>(v.count) * type->element->size);
  std::free(v.items);
  store_items(obj, nullptr, 0);
  return result;
}

// A fixed array has no bound and no count: it always writes all elements.
int schema_write_fixed_array(const SchemaType *type, json_t **out, const void *value, int flags) {
  json_t *array = json_array();
  *out = array;
  if (!array || !value) return -1;
  return write_elements(type->element, array, static_cast<const u8 *>(value), type->count, flags);
}

// A value that is not a JSON array leaves the elements as they were; a JSON
// array must hold at least all elements, and any beyond them are ignored.
int schema_read_fixed_array(const SchemaType *type, json_t **in, void *out, int flags) {
  if (!out || !in) return -1;
  if (!json_is_array(*in)) return 0;
  return read_elements(type->element, *in, static_cast<u8 *>(out), type->count, flags);
}

int schema_release_fixed_array(const SchemaType *type, void *obj, bool secret) {
  if (!obj) return -1;
  int result = 0;
  void *ctx = nullptr;
  for (u32 i = 0; i < type->count; ++i) {
    if (schema_release_value(type->element, &ctx, static_cast<u8 *>(obj) + i * type->element->size, secret) != 0) {
      result = -1;
    }
  }
  return result;
}
