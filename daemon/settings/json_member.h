// Reading one member of a JSON settings object as its settings type has it:
// a Bool is a JSON boolean or, as older stored settings and the daemon's
// own switches write it, an integer (not 0: on); an integer must fit the
// range of the field it goes to, never cut down to it.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "platform/types.h"

// The boolean at key -> false when missing or not a truth value.
bool json_member_flag(json_t *object, const char *key, i32 *out);

// The integer at key within [low, high] -> false when missing, not an
// integer or outside.
bool json_member_integer(json_t *object, const char *key, i64 low, i64 high, i64 *out);

// The same into a 32-bit field: low..high default to the field's range; an
// unsigned settings type passes 0 as low.
bool json_member_i32(json_t *object, const char *key, i32 *out, i64 low = INT32_MIN,
                     i64 high = INT32_MAX);

// The text at key (pointing into the value) -> false when missing or not a
// text.
bool json_member_text(json_t *object, const char *key, const char **out);
