// Dotted-path access to JSON settings trees: "daemon.settings.disklogs" or
// "scan.ondemand.profile.0". Empty segments are ignored, a segment is a key
// in an object and an index (decimal, 0x hexadecimal, 0 octal) in an array.
// Only the first 4095 characters of a path count. Lookups allocate nothing.
#pragma once

#include <jansson.h>

// The value at path, borrowed from the tree, or none. An empty path (or one
// of dots only) gives root itself.
json_t *json_path_get(json_t *root, const char *path);

// Stores value at path, creating every missing step as an empty object, and
// returns value; the tree takes over the caller's reference. An empty path
// stores nothing and returns value, still the caller's. A step that cannot be
// taken (no root, a scalar on the way, an index that is not a number, outside
// the int range or past an array's end) releases value and returns none;
// objects created for earlier steps stay.
json_t *json_path_set(json_t *root, const char *path, json_t *value);

// Checked getters: only for values the settings schema guarantees. A missing
// value or one of another kind is a broken guarantee: event 0x1510017C, then
// the process ends with status 70 (never a made-up value).

// The text of a JSON string, also stored in *out.
const char *json_get_string_checked(const json_t *v, const char **out);
// JSON true/false, or an integer taken as true when any of its 64 bits is set.
bool json_get_bool_checked(const json_t *v, bool *out);
// As json_get_bool_checked, but none or any other kind gives def.
bool json_get_bool_default(const json_t *v, bool *out, bool def);
// A JSON integer, whatever its range.
json_int_t json_get_integer_checked(const json_t *v);
// The integer at path; one outside the int range ends the process as well.
int json_path_get_int_checked(const json_t *root, const char *path);
