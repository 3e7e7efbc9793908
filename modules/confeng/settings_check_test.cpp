// What the settings check accepts and refuses, edited into the defaults.
#include "modules/confeng/settings_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "modules/confeng/settings_defaults.h"
#include "modules/confeng/settings_tree.h"

namespace {

constexpr char kTasks[] = "daemon.settings.scheduler.settings.tasks";

// A task as the settings types have it; flags either as booleans or as 0/1.
json_t *task(bool booleans) {
  std::string text = R"({"task_id": 7, "name": {"use_default": OFF, "ids_of_default_text": 0, "user_text": "t7"},
    "trigger": {"date_type": 4, "event_type": 0, "enabled": ON, "do_not_run_on_battery": OFF,
                "settings_time": 3600, "day_of_week": 0, "userdef": "", "failstart_type": 0,
                "failstart": 0, "max_defer": 0},
    "action": {"action_type": 1, "usercmd_args": "/bin/true",
               "uscan_args": {"readonly": OFF, "profile": "", "targets": [], "excludes": [],
                              "log_user": "", "shutdown_after_scan": OFF,
                              "shutdown_after_scan_locked": OFF, "sscan_priority": 0},
               "common": {"machine_uuid": "", "command_uuid": "", "zal_plugin_id": 0}}})";
  for (const auto &[token, value] : {std::pair{"ON", booleans ? "true" : "1"},
                                     std::pair{"OFF", booleans ? "false" : "0"}})
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
      text.replace(at, strlen(token), value);
  return json_loads(text.c_str(), 0, nullptr);
}

// Sets path in tree to value (taken over), or removes it when value is none.
void edit(json_t *tree, const std::string &path, json_t *value) {
  if (!value) {
    const size_t dot = path.rfind('.');
    json_object_del(tree_get(tree, path.substr(0, dot)), path.substr(dot + 1).c_str());
    return;
  }
  bool changed = false;
  ASSERT_TRUE(tree_set(tree, path, value, &changed)) << path;
  json_decref(value);
}

TEST(SettingsCheck, TheDefaultsPass) {
  json_t *tree = settings_defaults();
  EXPECT_EQ(settings_check(tree, ""), "");
  json_decref(tree);
}

TEST(SettingsCheck, EachValueHasItsTypeAndNothingTheProgramsReadIsMissing) {
  struct Row {
    const char *name;
    const char *path;  // edited, and what is checked ("" the whole tree)
    std::function<json_t *()> value;  // none: removed
    const char *checked;
    const char *refusal;  // "" accepted
  };
  const Row rows[] = {
      {"a required subtree removed", "daemon.settings.scheduler", [] { return nullptr; }, "",
       "daemon.settings.scheduler: missing"},
      {"a required member emptied", "daemon.settings.scheduler", [] { return json_object(); }, "",
       "daemon.settings.scheduler.settings: missing"},
      {"a subtree emptied at its path", "daemon.settings.scheduler", [] { return json_object(); },
       "daemon.settings.scheduler", "daemon.settings.scheduler.settings: missing"},
      {"the way to a subtree read whole replaced", "daemon", [] { return json_integer(3); }, "daemon",
       "daemon: not an object"},
      {"a subtree read whole left out on the way", "plugins", [] { return json_object(); }, "plugins",
       "plugins.scache: missing"},
      {"a subtree nobody reads whole emptied", "plugins.sva", [] { return json_object(); }, "plugins.sva",
       ""},
      {"a text where a number belongs", "plugins.scache.cache_entries",
       [] { return json_string("lots"); }, "plugins.scache", "plugins.scache.cache_entries: not an integer"},
      {"an unsigned number below 0", "plugins.scache.cache_entries", [] { return json_integer(-1); },
       "plugins.scache.cache_entries", "plugins.scache.cache_entries: -1 is outside 0..4294967295"},
      {"a number beyond its width", "daemon.settings.general.num_thrd_fast",
       [] { return json_integer(json_int_t{1} << 32); }, "",
       "daemon.settings.general.num_thrd_fast: 4294967296 is outside 0..4294967295"},
      {"a number where an array belongs", "daemon.settings.report.domains",
       [] { return json_integer(3); }, "daemon.settings", "daemon.settings.report.domains: not an array"},
      {"another kind where no type says, its reader decides", "plugins.proxy.protoscan.http.ports",
       [] { return json_integer(80); }, "", ""},
      {"a required object made a number", "plugins.proxy.protoscan", [] { return json_integer(1); },
       "", "plugins.proxy.protoscan: not an object"},
      {"a value written at a path may drop plain members", "plugins.scache",
       [] { return json_pack("{s:i}", "cache_entries", 5); }, "plugins.scache", ""},
      {"a boolean as a text", "daemon.settings.dbg", [] { return json_string("on"); }, "",
       "daemon.settings.dbg: not a boolean"},
      {"a boolean as an integer", "daemon.settings.dbg", [] { return json_integer(7); }, "", ""},
      {"an unknown member stays", "daemon.settings.general.from_a_newer_release",
       [] { return json_string("x"); }, "", ""},
      {"an unknown subtree stays", "elsewhere.entirely", [] { return json_pack("{s:i}", "a", 1); }, "",
       ""},
      {"a task with boolean flags", kTasks, [] { return json_pack("[o]", task(true)); }, kTasks, ""},
      {"a task with 0/1 flags", kTasks, [] { return json_pack("[o]", task(false)); }, kTasks, ""},
      {"a task without max_defer", kTasks,
       [] {
         json_t *t = task(true);
         json_object_del(json_object_get(t, "trigger"), "max_defer");
         return json_pack("[o]", t);
       },
       kTasks, "daemon.settings.scheduler.settings.tasks[0].trigger.max_defer: missing"},
      {"a task id beyond what the scheduler holds", kTasks,
       [] {
         json_t *t = task(true);
         json_object_set_new(t, "task_id", json_integer(json_int_t{1} << 31));
         return json_pack("[o]", t);
       },
       kTasks, "daemon.settings.scheduler.settings.tasks[0].task_id: 2147483648 is outside 0..2147483647"},
      {"a task whose flag is a text", kTasks,
       [] {
         json_t *t = task(true);
         json_object_set_new(json_object_get(t, "trigger"), "enabled", json_string("yes"));
         return json_pack("[o]", t);
       },
       "", "daemon.settings.scheduler.settings.tasks[0].trigger.enabled: not a boolean"},
  };
  for (const Row &row : rows) {
    json_t *tree = settings_defaults();
    edit(tree, row.path, row.value());
    EXPECT_EQ(settings_check(tree, row.checked), row.refusal) << row.name;
    json_decref(tree);
  }
}

TEST(SettingsCheck, ReasonsShowOutsideKeysPrintably) {
  EXPECT_EQ(settings_printable("a\nb|c\x7f"), "a?b?c?");
}

}  // namespace
