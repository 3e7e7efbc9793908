// The JSON-backed record base, the string array, and the records of the
// action after the last scan.
#include "daemon/settings/json_record.h"

#include <cstdlib>

#include "daemon/settings/json_member.h"
#include "platform/oom.h"

// SetJson is the one way in: it swaps the held reference and lets the subclass's FromJson unpack
// the new value. The overrides read into locals and assign their own fields only after every
// member matched; ActionAfterScan also fails when its nested user_inputs does. JsonStringArray
// does its own holding in Refill and Clear.
JsonClass::~JsonClass() { json_decref(value_); }

bool JsonClass::SetJson(json_t *v) {
  // Referenced before the old value is released: v may be value_ itself, and dropping its last
  // reference first would free it.
  json_incref(v);
  json_decref(value_);
  value_ = v;
  usable_ = FromJson(v);
  return usable_;
}

void JsonStringArray::Refill(json_t *v) {
  json_incref(v);
  Clear();
  value = v;
  const size_t size = json_array_size(v);
  // An empty array leaves items null, yet value stays held.
  if (size == 0) return;
  items = static_cast<const char **>(calloc(size, sizeof *items));
  if (!items) qor_out_of_memory();
  for (; count < size; ++count) items[count] = json_string_value(json_array_get(v, count));
}

void JsonStringArray::Clear() {
  free(items);
  json_decref(value);
  count = 0;
  items = nullptr;
  value = nullptr;
}

bool JsonLocalizedString::FromJson(json_t *v) {
  i32 use = 0, ids = 0;
  const char *text = nullptr;
  if (!json_member_flag(v, "use_default", &use) ||
      !json_member_i32(v, "ids_of_default_text", &ids, 0) ||
      !json_member_text(v, "user_text", &text))
    return false;
  use_default = use;
  ids_of_default_text = ids;
  user_text = text;
  return true;
}

bool ActionAfterScanUserInputs::FromJson(json_t *v) {
  i32 got[4];
  if (json_unpack(v, "{s:i, s:i, s:i, s:i }", "action", &got[0], "locked", &got[1], "run", &got[2],
                  "save_session", &got[3]) != 0)
    return false;
  action = got[0];
  locked = got[1];
  run = got[2];
  save_session = got[3];
  return true;
}

bool ActionAfterScan::FromJson(json_t *v) {
  json_int_t sec = 0, nsec = 0;
  int can_save = 0;
  json_t *inputs = nullptr;
  if (json_unpack(v, "{s:{s:I, s:I}, s:i, s:o}", "count_down_started", "tv_sec", &sec, "tv_nsec",
                  &nsec, "can_save_session", &can_save, "user_inputs", &inputs) != 0)
    return false;
  if (!user_inputs.SetJson(inputs)) return false;
  count_down_started = {sec, nsec};
  can_save_session = can_save;
  return true;
}
