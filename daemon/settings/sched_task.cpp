// Unpacking of scheduler tasks and scan arguments. Every key is required; a
// task or argument object that lacks one leaves its record unusable.
#include "daemon/settings/sched_task.h"

#include <unistd.h>

#include <cstring>

#include "platform/btree.h"
#include "platform/event_log.h"
#include "platform/oom.h"

namespace {

constexpr u32 kOutOfMemoryEvent = 0x14100002;

int text_order(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

btree *new_exclude_tree() {
  btree *tree = BtreeNew(nullptr, text_order, nullptr);
  if (!tree) qor_out_of_memory();
  return tree;
}

json_t *string_list(const char **texts, int count) {
  json_t *list = json_array();
  if (!list) qor_out_of_memory();
  for (int i = 0; i < count; ++i)
    if (json_array_append_new(list, texts[i] ? json_string(texts[i]) : json_null()) != 0)
      qor_out_of_memory();
  return list;
}

}  // namespace

JsonUscanArgs::JsonUscanArgs() : excludes(new_exclude_tree()) {}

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
  json_object_set_new(v, "targets", string_list(targets, target_count));
  json_object_set_new(v, "excludes", string_list(excludes, exclude_count));
  SetJson(v);
  json_decref(v);
}

JsonUscanArgs::~JsonUscanArgs() { BtreeFree(excludes); }

bool JsonUscanArgs::FromJson(json_t *v) {
  int ro = 0, shutdown = 0, shutdown_locked = 0, priority = 0;
  const char *profile_text = nullptr, *user = nullptr;
  json_t *target_list = nullptr, *exclude_list = nullptr;
  // The tree never keeps a text of a value the record no longer holds.
  BtreeFree(excludes);
  excludes = new_exclude_tree();
  if (json_unpack(v, "{s:i, s:s, s:o, s:o, s:s, s:i, s:i, s:i}", "readonly", &ro, "profile",
                  &profile_text, "targets", &target_list, "excludes", &exclude_list, "log_user",
                  &user, "shutdown_after_scan", &shutdown, "shutdown_after_scan_locked",
                  &shutdown_locked, "sscan_priority", &priority) != 0) {
    targets.Clear();
    return false;
  }
  readonly = ro;
  profile = profile_text;
  targets.Refill(target_list);
  size_t i;
  json_t *item;
  json_array_foreach(exclude_list, i, item) {
    const char *text = json_string_value(item);
    if (text && BtreeInsert(excludes, const_cast<char *>(text), 1) < 0) {
      EventLogArgNull none;
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent, &none);
      _exit(71);
    }
  }
  log_user = user;
  shutdown_after_scan = shutdown;
  shutdown_after_scan_locked = shutdown_locked;
  sscan_priority = priority;
  return true;
}

bool JsonSchedTask::FromJson(json_t *v) {
  int id = 0;
  json_t *name_value = nullptr;
  if (json_unpack(v, "{s:i, s:o}", "task_id", &id, "name", &name_value) != 0) return false;
  int date = 0, event = 0, on = 0, battery = 0, weekday = 0, fail_type = 0, defer = 0;
  json_int_t time = 0, fail = 0;
  const char *expression = nullptr;
  if (json_unpack(v, "{s:{s:i, s:i, s:i, s:i, s:I, s:i, s:s, s:i, s:I, s:i}}", "trigger",
                  "date_type", &date, "event_type", &event, "enabled", &on, "do_not_run_on_battery",
                  &battery, "settings_time", &time, "day_of_week", &weekday, "userdef", &expression,
                  "failstart_type", &fail_type, "failstart", &fail, "max_defer", &defer) != 0)
    return false;
  int action = 0;
  const char *command_args = nullptr;
  if (json_unpack(v, "{s:{s:i, s:s}}", "action", "action_type", &action, "usercmd_args",
                  &command_args) != 0)
    return false;
  json_t *args_value = nullptr;
  if (json_unpack(v, "{s:{s:o}}", "action", "uscan_args", &args_value) != 0) return false;
  const char *machine = nullptr, *command = nullptr;
  int plugin = 0;
  if (json_unpack(v, "{s:{s:{s:s, s:s, s:i}}}", "action", "common", "machine_uuid", &machine,
                  "command_uuid", &command, "zal_plugin_id", &plugin) != 0)
    return false;
  if (!name.SetJson(name_value) || !uscan_args.SetJson(args_value)) return false;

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
