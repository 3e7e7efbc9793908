// Unpacking of scheduler tasks and scan arguments. Every key is required,
// with the kind its settings type gives it; a task or argument object that
// lacks one leaves its record unusable.
#include "daemon/settings/sched_task.h"

#include <unistd.h>

#include <cstring>

#include "daemon/settings/json_member.h"
#include "platform/btree.h"
#include "platform/event_log.h"
#include "platform/oom.h"

namespace {

// Fills JsonSchedTask and JsonUscanArgs from their JSON through FromJson, which SetJson calls once
// it holds the value. Members are first read into locals and become fields only when all the
// required ones were accepted; a task passes its name and scan arguments on to their own SetJson.
// Texts and exclude entries are pointers into the held JSON, so they last only as long as the
// record keeps it. Scan arguments can also be built from plain values, which are packed into JSON
// first and then take the same way in.
constexpr u32 kOutOfMemoryEvent = 0x14100002;

// Byte-wise strcmp order; texts that compare equal count as the same entry of the tree.
int text_order(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

btree *new_exclude_tree() {
  btree *tree = BtreeNew(nullptr, text_order, nullptr);
  if (!tree) qor_out_of_memory();
  return tree;
}

// Returns a new reference for the caller to pass on. A null text becomes a JSON null and so keeps
// its position: {"/a", null} gives ["/a", null]. A count of 0 gives an empty array without reading
// texts.
json_t *string_list(const char **texts, int count) {
  json_t *list = json_array();
  if (!list) qor_out_of_memory();
  for (int i = 0; i < count; ++i)
    if (json_array_append_new(list, texts[i] ? json_string(texts[i]) : json_null()) != 0)
      qor_out_of_memory();
  return list;
}

}  // namespace

// The tree exists from construction on, so FromJson and the destructor can free it without asking
// whether the record was ever filled.
JsonUscanArgs::JsonUscanArgs() : excludes(new_exclude_tree()) {}

// In the body, excludes means the caller's array, not the member of that name, which the
// initialiser list has already set to an empty tree. Whether the values were accepted shows in
// Usable().
JsonUscanArgs::JsonUscanArgs(int readonly, const char *profile, const char **targets,
                             int target_count, const char **excludes, int exclude_count,
                             const char *log_user, int shutdown_after_scan,
                             int shutdown_after_scan_locked)
    : excludes(new_exclude_tree()) {
  // A missing text becomes JSON null, which leaves the record unusable.
  json_t *v =
      json_pack("{s:i, s:s?, s:s?, s:i, s:i, s:i}", "readonly", readonly, "profile", profile,
                "log_user", log_user, "shutdown_after_scan", shutdown_after_scan,
                "shutdown_after_scan_locked", shutdown_after_scan_locked, "sscan_priority", 0);
  if (!v) qor_out_of_memory();
  // The object takes over the new list's reference, so only v itself is left to release.
  json_object_set_new(v, "targets", string_list(targets, target_count));
  json_object_set_new(v, "excludes", string_list(excludes, exclude_count));
  // Called in the constructor body, when targets and the tree already exist and the virtual call
  // reaches this class's FromJson.
  SetJson(v);
  // SetJson took a reference of its own; dropping this one leaves the record as the owner.
  json_decref(v);
}

JsonUscanArgs::~JsonUscanArgs() { BtreeFree(excludes); }

bool JsonUscanArgs::FromJson(json_t *v) {
  i32 ro = 0, shutdown = 0, shutdown_locked = 0, priority = 0;
  const char *profile_text = nullptr, *user = nullptr;
  json_t *target_list = json_object_get(v, "targets");
  json_t *exclude_list = json_object_get(v, "excludes");
  // The tree never keeps a text of a value the record no longer holds.
  BtreeFree(excludes);
  // Replaced before the checks, so a refused value leaves an empty tree and not nodes pointing
  // into the released JSON.
  excludes = new_exclude_tree();
  if (!json_member_flag(v, "readonly", &ro) || !json_member_text(v, "profile", &profile_text) ||
      !target_list || !exclude_list || !json_member_text(v, "log_user", &user) ||
      !json_member_flag(v, "shutdown_after_scan", &shutdown) ||
      !json_member_flag(v, "shutdown_after_scan_locked", &shutdown_locked) ||
      !json_member_i32(v, "sscan_priority", &priority)) {
    // The old targets go as well, since their items point into the previous value.
    targets.Clear();
    return false;
  }
  readonly = ro;
  profile = profile_text;
  targets.Refill(target_list);
  size_t i;
  json_t *item;
  json_array_foreach(exclude_list, i, item) {
    // An exclude that is not a string is skipped, unlike a target, which keeps its place as a null
    // item. Thus ["/b", "/a", "/b"] ends as the two nodes "/a" and "/b".
    const char *text = json_string_value(item);
    if (text && BtreeInsert(excludes, const_cast<char *>(text), 1) < 0) {
      EventLogArgNull none;
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent, &none);
      // Leaves at once, without running exit handlers or destructors.
      _exit(71);
    }
  }
  log_user = user;
  shutdown_after_scan = shutdown;
  shutdown_after_scan_locked = shutdown_locked;
  sscan_priority = priority;
  return true;
}

// Checks the task's own members first, then fills the nested records, and assigns the fields last.
bool JsonSchedTask::FromJson(json_t *v) {
  i32 id = 0;
  json_t *name_value = json_object_get(v, "name");
  // The lower bound of 0 refuses a task_id of -1; 4294967297 is refused too instead of being cut
  // to 1.
  if (!json_member_i32(v, "task_id", &id, 0) || !name_value) return false;
  json_t *trigger = json_object_get(v, "trigger");
  i32 date = 0, event = 0, on = 0, battery = 0, weekday = 0, fail_type = 0, defer = 0;
  i64 time = 0, fail = 0;
  const char *expression = nullptr;
  // The two times take the whole 64-bit range, so a negative failstart passes, while max_defer
  // must not be below 0.
  if (!json_member_i32(trigger, "date_type", &date) ||
      !json_member_i32(trigger, "event_type", &event) ||
      !json_member_flag(trigger, "enabled", &on) ||
      !json_member_flag(trigger, "do_not_run_on_battery", &battery) ||
      !json_member_integer(trigger, "settings_time", INT64_MIN, INT64_MAX, &time) ||
      !json_member_i32(trigger, "day_of_week", &weekday) ||
      !json_member_text(trigger, "userdef", &expression) ||
      !json_member_i32(trigger, "failstart_type", &fail_type) ||
      !json_member_integer(trigger, "failstart", INT64_MIN, INT64_MAX, &fail) ||
      !json_member_i32(trigger, "max_defer", &defer, 0))
    return false;
  json_t *action_value = json_object_get(v, "action");
  i32 action = 0;
  const char *command_args = nullptr;
  if (!json_member_i32(action_value, "action_type", &action) ||
      !json_member_text(action_value, "usercmd_args", &command_args))
    return false;
  json_t *args_value = json_object_get(action_value, "uscan_args");
  // Scan arguments are required whatever action_type says.
  if (!args_value) return false;
  json_t *common = json_object_get(action_value, "common");
  const char *machine = nullptr, *command = nullptr;
  i32 plugin = 0;
  if (!json_member_text(common, "machine_uuid", &machine) ||
      !json_member_text(common, "command_uuid", &command) ||
      !json_member_i32(common, "zal_plugin_id", &plugin, 0))
    return false;
  // Left until the other members have passed, because these calls change the nested records at
  // once. If name is refused, uscan_args is not touched.
  if (!name.SetJson(name_value) || !uscan_args.SetJson(args_value)) return false;

  // Nothing below can fail, so the task's own fields change together or not at all.
  task_id = id;
  date_type = date;
  event_type = event;
  enabled = on;
  do_not_run_on_battery = battery;
  settings_time = time;
  day_of_week = weekday;
  userdef = expression;
  failstart_type = fail_type;
  failstart = fail;
  max_defer = defer;
  action_type = action;
  usercmd_args = command_args;
  machine_uuid = machine;
  command_uuid = command;
  zal_plugin_id = plugin;
  return true;
}
