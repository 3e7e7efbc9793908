// Dotted-path lookup and store over jansson values, and the checked getters.
#include "daemon/settings/json_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"
#include "platform/str.h"

namespace {

// Walks JSON trees by dotted paths and reads values that must have a certain kind. Lookup and
// store both cut a local copy of the path into segments and go down one object key or array index
// at a time. The checked getters log an event and end the process when a value is missing or of
// the wrong kind.
constexpr size_t kPathBufferSize = 4096;
constexpr u32 kSettingsPathEvent = 0x1510017C;
constexpr int kSettingsPathExit = 70;

// _exit skips exit handlers and destructors. Since this never returns, the getters can use the
// value after their checks without another branch.
[[noreturn]] void settings_value_broken(const char *path, int reason) {
  EventLogArg param("Param", path);
  EventLogArgErrno why("Reason", reason);
  if (path)
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSettingsPathEvent, &param, &why);
  else
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSettingsPathEvent, &why);
  _exit(kSettingsPathExit);
}

// An index segment: the whole text a number in the int range, not negative.
bool segment_index(const char *segment, size_t *index) {
  int value = 0;
  if (StrToInt(segment, &value, 0) != 0) return false;
  errno = 0;
  const long long full = strtoll(segment, nullptr, 0);
  // The second parse catches numbers that do not fit an int: 4294967297 can never equal an int.
  // Base 0 means that "0x10" can only pass as 16.
  if (errno == ERANGE || full != value || value < 0) return false;
  *index = static_cast<size_t>(value);
  return true;
}

// Splits the copied path in place: each call yields the next non-empty
// segment, or none at the end.
char *next_segment(char **cursor) {
  // The cursor is left after the dot, or on the final terminator, where the next call finds
  // nothing. "a..b" yields "a", then "b".
  char *s = *cursor;
  while (*s == '.') ++s;
  if (!*s) return nullptr;
  char *end = strchr(s, '.');
  if (end) {
    *end = '\0';
    *cursor = end + 1;
  } else {
    *cursor = s + strlen(s);
  }
  return s;
}

// One step down from an object or an array; none when the step finds nothing.
json_t *step(json_t *current, const char *segment) {
  if (json_is_object(current)) return json_object_get(current, segment);
  size_t index = 0;
  if (json_is_array(current) && segment_index(segment, &index))
    return json_array_get(current, index);
  return nullptr;
}

// Stores child under segment; false (child released) when it cannot.
bool store(json_t *current, const char *segment, json_t *child) {
  // The _new calls take over child even when they fail, so only the path that calls neither must
  // release it. An array index must already exist; storing does not append.
  if (json_is_object(current)) return json_object_set_new(current, segment, child) == 0;
  size_t index = 0;
  if (json_is_array(current) && segment_index(segment, &index))
    return json_array_set_new(current, index, child) == 0;
  json_decref(child);
  return false;
}

}  // namespace

// The result is borrowed from root. A null or empty path has no segments and gives root itself.
json_t *json_path_get(json_t *root, const char *path) {
  char buffer[kPathBufferSize];
  StrCopy(buffer, sizeof buffer, path ? path : "");
  char *cursor = buffer;
  json_t *current = root;
  for (char *segment; current && (segment = next_segment(&cursor));)
    current = step(current, segment);
  return current;
}

// Takes over the reference to value on every path except an empty one, which hands value straight
// back. Setting "a.b.c" in an empty object creates a and b, then stores value under c.
json_t *json_path_set(json_t *root, const char *path, json_t *value) {
  char buffer[kPathBufferSize];
  StrCopy(buffer, sizeof buffer, path ? path : "");
  char *cursor = buffer;
  char *segment = next_segment(&cursor);
  if (!segment) return value;
  if (!root) {
    json_decref(value);
    return nullptr;
  }
  json_t *current = root;
  for (char *next; (next = next_segment(&cursor)); segment = next) {
    json_t *child = step(current, segment);
    if (!child) {
      // A missing step becomes an object, even if the next segment is a number.
      child = json_object();
      if (!child || !store(current, segment, child)) {
        json_decref(value);
        return nullptr;
      }
    }
    // The parent now owns the new child, so current is only borrowed.
    current = child;
  }
  return store(current, segment, value) ? value : nullptr;
}

const char *json_get_string_checked(const json_t *v, const char **out) {
  if (!v) settings_value_broken(nullptr, ENOENT);
  if (!json_is_string(v)) settings_value_broken(nullptr, EINVAL);
  *out = json_string_value(v);
  return *out;
}

bool json_get_bool_checked(const json_t *v, bool *out) {
  if (!v) settings_value_broken(nullptr, ENOENT);
  if (json_is_boolean(v))
    *out = json_is_true(v);
  else if (json_is_integer(v))
    *out = json_integer_value(v) != 0;
  else
    settings_value_broken(nullptr, EINVAL);
  return *out;
}

// The jansson type checks are false for null, so a missing value also takes the default.
bool json_get_bool_default(const json_t *v, bool *out, bool def) {
  if (json_is_boolean(v))
    *out = json_is_true(v);
  else if (json_is_integer(v))
    *out = json_integer_value(v) != 0;
  else
    *out = def;
  return *out;
}

json_int_t json_get_integer_checked(const json_t *v) {
  if (!v) settings_value_broken(nullptr, ENOENT);
  if (!json_is_integer(v)) settings_value_broken(nullptr, EINVAL);
  return json_integer_value(v);
}

int json_path_get_int_checked(const json_t *root, const char *path) {
  const json_t *v = json_path_get(const_cast<json_t *>(root), path);
  if (!v) settings_value_broken(path, ENOENT);
  if (!json_is_integer(v)) settings_value_broken(path, EINVAL);
  const json_int_t value = json_integer_value(v);
  // json_int_t can be wider than int, so the range check must come before the cast.
  if (value < INT_MIN || value > INT_MAX) settings_value_broken(path, ERANGE);
  return static_cast<int>(value);
}
