// JSON writers and readers of the integer, boolean and character scalar
// kinds. Members may sit at any byte of a packed structure, so they are only
// ever touched through byte copies.
#include "schema/runtime/rules.h"

#include <cstring>

namespace {

// The member's bits, widened to 64 by the kind's signedness.
i64 load_integer(const void *value, u32 size, bool is_signed) {
  switch (size) {
    case 1: {
      u8 v;
      std::memcpy(&v, value, sizeof v);
      return is_signed ? static_cast<i8>(v) : static_cast<i64>(v);
    }
    case 2: {
      u16 v;
      std::memcpy(&v, value, sizeof v);
      return is_signed ? static_cast<i16>(v) : static_cast<i64>(v);
    }
    case 4: {
      u32 v;
      std::memcpy(&v, value, sizeof v);
      return is_signed ? static_cast<i32>(v) : static_cast<i64>(v);
    }
    default: {
      i64 v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
  }
}

// Stores the low-order `size` bytes of the two's-complement value.
void store_integer(void *out, u32 size, i64 value) {
  const u64 bits = static_cast<u64>(value);
  switch (size) {
    case 1: {
      const u8 v = static_cast<u8>(bits);
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case 2: {
      const u16 v = static_cast<u16>(bits);
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case 4: {
      const u32 v = static_cast<u32>(bits);
      std::memcpy(out, &v, sizeof v);
      break;
    }
    default:
      std::memcpy(out, &bits, sizeof bits);
      break;
  }
}

// A value fits a member of `size` bytes when either the signed or the
// unsigned reading of those bytes can hold it; one bit pattern then serves
// both kinds of that width, and anything wider would be silently cut.
bool fits_width(i64 value, u32 size) {
  if (size >= 8) return true;
  const i64 low = -(i64{1} << (8 * size - 1));
  const i64 high = (i64{1} << (8 * size)) - 1;
  return value >= low && value <= high;
}

}  // namespace

int schema_write_integer(const SchemaType *type, json_t **out, const void *value) {
  if (!out || !value) return -1;
  json_t *number = json_integer(load_integer(value, type->size, type->is_signed));
  *out = number;
  return number ? 0 : -1;
}

int schema_read_integer(const SchemaType *type, json_t **in, void *out) {
  if (!out || !in || !*in || !json_is_integer(*in)) return -1;
  const i64 value = json_integer_value(*in);
  if (!fits_width(value, type->size)) return -1;
  store_integer(out, type->size, value);
  return 0;
}

int schema_write_bool(json_t **out, const void *value) {
  if (!out || !value) return -1;
  u8 byte;
  std::memcpy(&byte, value, sizeof byte);
  *out = byte ? json_true() : json_false();
  return 0;
}

int schema_read_bool(json_t **in, void *out) {
  if (!out || !in) return -1;
  const json_t *json = *in;
  u8 byte;
  if (!json || json_is_null(json) || json_is_false(json)) {
    byte = 0;
  } else if (json_is_true(json)) {
    byte = 1;
  } else if (json_is_integer(json) && (json_integer_value(json) == 0 || json_integer_value(json) == 1)) {
    byte = static_cast<u8>(json_integer_value(json));
  } else {
    // Other integers, texts, reals, objects and arrays are not truth values.
    return -1;
  }
  std::memcpy(out, &byte, sizeof byte);
  return 0;
}

// A printable ASCII byte travels as a one-character string so that it stays
// readable in the settings; every other byte as its unsigned value.
int schema_write_char(json_t **out, const void *value) {
  if (!out || !value) return -1;
  u8 byte;
  std::memcpy(&byte, value, sizeof byte);
  const char text = static_cast<char>(byte);
  json_t *json = byte >= 32 && byte <= 126 ? json_stringn(&text, 1) : json_integer(byte);
  *out = json;
  return json ? 0 : -1;
}

int schema_read_char(json_t **in, void *out) {
  if (!out || !in || !*in) return -1;
  const json_t *json = *in;
  u8 byte;
  if (json_is_string(json) && json_string_length(json) == 1) {
    byte = static_cast<u8>(json_string_value(json)[0]);
  } else if (json_is_integer(json)) {
    byte = static_cast<u8>(static_cast<u64>(json_integer_value(json)));
  } else {
    return -1;
  }
  std::memcpy(out, &byte, sizeof byte);
  return 0;
}

int schema_release_scalar(void *ctx, void *obj) {
  return obj && ctx ? 0 : -1;
}
