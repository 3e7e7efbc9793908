// Typed reads of single members of JSON settings objects.
#include "daemon/settings/json_member.h"

// Looks up one key in a JSON object and hands back its value only when kind and range fit. On
// false, the output keeps what the caller put there, so a default can be set beforehand.
bool json_member_flag(json_t *object, const char *key, i32 *out) {
  json_t *value = json_object_get(object, key);
  if (json_is_boolean(value)) {
    *out = json_is_true(value) ? 1 : 0;
    return true;
  }
  if (!json_is_integer(value)) return false;
  *out = json_integer_value(value) != 0 ? 1 : 0;
  return true;
}

bool json_member_integer(json_t *object, const char *key, i64 low, i64 high, i64 *out) {
  json_t *value = json_object_get(object, key);
  if (!json_is_integer(value)) return false;
  const json_int_t number = json_integer_value(value);
  if (number < low || number > high) return false;
  *out = number;
  return true;
}

bool json_member_i32(json_t *object, const char *key, i32 *out, i64 low, i64 high) {
  i64 number = 0;
  // Bounds wider than the field are narrowed first, which makes the cast below lossless: with high
  // at 4294967295, the value 3000000000 gives false.
  if (!json_member_integer(object, key, low < INT32_MIN ? INT32_MIN : low,
                           high > INT32_MAX ? INT32_MAX : high, &number))
    return false;
  *out = static_cast<i32>(number);
  return true;
}

bool json_member_text(json_t *object, const char *key, const char **out) {
  const char *text = json_string_value(json_object_get(object, key));
  if (!text) return false;
  *out = text;
  return true;
}
