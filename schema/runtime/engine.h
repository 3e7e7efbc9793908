// The settings marshalling engine. Every generated settings function is a
// thin wrapper that hands its type's descriptor to one of these entry points,
// so each marshalling rule is implemented once, here.
//
// Structures are packed: a member starts where the previous one ends, so
// every member, pointer and count is reached through byte copies only.
#pragma once

#include <jansson.h>

#include <cstddef>

#include "platform/types.h"

enum class SchemaKind : u8 {
  Integer,     // two's-complement integer of 1, 2, 4 or 8 bytes
  Bool,        // one byte, zero false, anything else true
  Char,        // one byte: a one-character JSON string or an integer
  Text,        // pointer to a NUL-terminated heap text
  InlineText,  // NUL-terminated text inside a buffer of `size` bytes
  Record,      // members inline, one JSON key each
  Array,       // items pointer then a signed 32-bit count
  FixedArray,  // `count` elements inline
  Alias,       // a typedef: the layout and JSON form of `element`
};

struct SchemaMember;

// One settings type as the generator describes it.
struct SchemaType {
  SchemaKind kind;
  bool is_signed;  // Integer: widened by sign extension when written
  bool guarded;    // InlineText: a null buffer is skipped by the writer and
                   // refused by the release, as for any other typedef
  bool secret;     // Array: the elements hold secrets
  u32 size;        // bytes the type takes inside a packed structure
  u32 count;       // Record: members; FixedArray: elements
  i32 min_count;   // Array: fewest elements allowed
  i32 max_count;   // Array: most elements allowed, -1 for no limit
  const SchemaType *element;     // Array, FixedArray: element; Alias: target
  const SchemaMember *members;   // Record: `count` members in declaration order
};

struct SchemaMember {
  const char *key;
  const SchemaType *type;
  u32 offset;   // bytes from the start of the record
  bool secret;  // wiped before what it owns is freed
};

// Descriptors refer to one another across translation units, so they must
// be constant data, never initialised at run time. The generator gives every
// size as a literal for that reason, and clang checks it.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::require_constant_initialization)
#define SCHEMA_CONSTINIT [[clang::require_constant_initialization]]
#endif
#endif
#ifndef SCHEMA_CONSTINIT
#define SCHEMA_CONSTINIT
#endif

constexpr u32 kSchemaPointerSize = 8;
constexpr u32 kSchemaArraySize = kSchemaPointerSize + 4;

constexpr SchemaType schema_integer(u32 size, bool is_signed) {
  return {SchemaKind::Integer, is_signed, false, false, size, 0, 0, 0, nullptr, nullptr};
}
constexpr SchemaType schema_bool() {
  return {SchemaKind::Bool, false, false, false, 1, 0, 0, 0, nullptr, nullptr};
}
constexpr SchemaType schema_char() {
  return {SchemaKind::Char, false, false, false, 1, 0, 0, 0, nullptr, nullptr};
}
constexpr SchemaType schema_text() {
  return {SchemaKind::Text, false, false, false, kSchemaPointerSize, 0, 0, 0, nullptr, nullptr};
}
constexpr SchemaType schema_inline_text(u32 capacity, bool guarded) {
  return {SchemaKind::InlineText, false, guarded, false, capacity, 0, 0, 0, nullptr, nullptr};
}
constexpr SchemaType schema_record(u32 size, const SchemaMember *members, u32 count) {
  return {SchemaKind::Record, false, false, false, size, count, 0, 0, nullptr, members};
}
constexpr SchemaType schema_array(const SchemaType *element, i32 min_count, i32 max_count, bool secret) {
  return {SchemaKind::Array, false, false, secret, kSchemaArraySize, 0, min_count, max_count, element, nullptr};
}
constexpr SchemaType schema_fixed_array(const SchemaType *element, u32 count, u32 size) {
  return {SchemaKind::FixedArray, false, false, false, size, count, 0, 0, element, nullptr};
}
constexpr SchemaType schema_alias(const SchemaType *target, u32 size) {
  return {SchemaKind::Alias, false, false, false, size, 0, 0, 0, target, nullptr};
}

// Builds a new JSON value from the structure at `value` into `*out`.
int schema_write(const SchemaType *type, json_t **out, const void *value, int flags);
// Fills the structure at `out` from the borrowed JSON value `*in`.
int schema_read(const SchemaType *type, json_t **in, void *out, int flags);
// Gives back what the structure at `obj` owns, never the structure itself,
// and clears the pointers and counts it freed.
int schema_release(const SchemaType *type, void *ctx, void *obj, int flags);

// The registry's entries: a null first argument fails at once, any other
// failure of the operation becomes -1.
int schema_set_entry(const SchemaType *type, json_t **out, const void *value, int flags);
int schema_get_entry(const SchemaType *type, json_t **in, void *out, int flags);
int schema_free_entry(const SchemaType *type, void *ctx, void *obj, int flags);

// Test seam: the n-th allocation of the engine from now on (n >= 1) fails,
// and every later one succeeds; 0 lets all succeed. Not for concurrent use.
void schema_fail_allocation_for_testing(long n);

// A text kind's writer and reader. `text` is the address of a text pointer;
// a capacity of 0 means a heap text, N a buffer of N bytes that the pointer
// designates.
int schema_write_text(json_t **out, const void *text, std::size_t capacity);
int schema_read_text(json_t **in, void *text, std::size_t capacity);
