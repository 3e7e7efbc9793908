// What the settings check accepts and refuses, edited into the defaults.
#include "modules/confeng/settings_check.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "modules/confeng/settings_defaults.h"
#include "modules/confeng/settings_tree.h"
#include "modules/confeng/settings_xml.h"
#include "platform/account_name.h"
#include "schema/settings_bounds.h"

namespace {

// Several rows below write the whole task array at this path. A reason about its first task then
// continues the path with "[0]" and the member, as in "tasks[0].task_id".
constexpr char kTasks[] = "daemon.settings.scheduler.settings.tasks";

// A task as the settings types have it; flags either as booleans or as 0/1.
json_t *task(bool booleans) {
  // ON and OFF are placeholders, not JSON, so the text parses only after the loop below has
  // replaced them. Other uses of those capital letters in this text would be replaced as well.
  std::string text = R"({"task_id": 7, "name": {"use_default": OFF, "ids_of_default_text": 0, "user_text": "t7"},
    "trigger": {"date_type": 4, "event_type": 0, "enabled": ON, "do_not_run_on_battery": OFF,
                "settings_time": 3600, "day_of_week": 0, "userdef": "", "failstart_type": 0,
                "failstart": 0, "max_defer": 0},
    "action": {"action_type": 1, "usercmd_args": "/bin/true",
               "uscan_args": {"readonly": OFF, "profile": "", "targets": [], "excludes": [],
                              "log_user": "", "shutdown_after_scan": OFF,
                              "shutdown_after_scan_locked": OFF, "sscan_priority": 0},
               "common": {"machine_uuid": "", "command_uuid": "", "zal_plugin_id": 0}}})";
  // Each search resumes where the last replacement was made. That ends because no replacement text
  // contains ON or OFF. With booleans false, "enabled": ON becomes "enabled": 1 and "readonly":
  // OFF becomes "readonly": 0, which gives the same task in the other spelling.
  for (const auto &[token, value] : {std::pair{"ON", booleans ? "true" : "1"},
                                     std::pair{"OFF", booleans ? "false" : "0"}})
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
      text.replace(at, strlen(token), value);
  // The caller owns the new object. A slip in the template would make this null, and the rows that
  // pack a task would then fail to build their arrays.
  return json_loads(text.c_str(), 0, nullptr);
}

// task with the trigger member key set to value (taken over).
json_t *with_trigger(json_t *task, const char *key, json_t *value) {
  // json_object_get lends its reference to the trigger, while json_object_set_new takes over
  // value, so the caller releases neither of them.
  json_object_set_new(json_object_get(task, "trigger"), key, value);
  // The same pointer comes back, not a copy, so calls can be nested inside json_pack or chained to
  // set two members of one task. Ownership of the task stays with the caller.
  return task;
}

// Used for texts whose length or placeholder count sits exactly at a bound: repeated("%name%", 64)
// is 384 bytes with 64 placeholders. Zero times gives an empty text.
std::string repeated(const std::string &text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; i++) out += text;
  return out;
}

// Sets path in tree to value (taken over), or removes it when value is none.
void edit(json_t *tree, const std::string &path, json_t *value) {
  // Removal needs a path with at least one dot, because the part before the last dot names the
  // parent and the rest the member. "plugins.scache.hmac_key" deletes "hmac_key" from
  // "plugins.scache". A missing member is no error here, since the result of the deletion is not
  // looked at.
  if (!value) {
    const size_t dot = path.rfind('.');
    json_object_del(tree_get(tree, path.substr(0, dot)), path.substr(dot + 1).c_str());
    return;
  }
  bool changed = false;
  // An ASSERT may stand here because edit returns void, but on failure it leaves edit alone and
  // the calling test goes on. The path is printed to show which row failed. An empty path replaces
  // the root's content, which the shape test uses, and the caller's tree pointer stays in use
  // afterwards.
  ASSERT_TRUE(tree_set(tree, path, value, &changed)) << path;
  // tree_set does not consume the caller's reference, so the one handed to edit is released here.
  // Callers must therefore not use the value after the call; they fetch it again with tree_get.
  json_decref(value);
}

// The other tests edit one thing in the defaults and blame the outcome on that edit. This holds
// only while the untouched defaults pass, so a failure here should be looked at first.
TEST(SettingsCheck, TheDefaultsPass) {
  json_t *tree = settings_defaults();
  EXPECT_EQ(settings_check(tree, ""), "");
  json_decref(tree);
}

// Each row changes one place in a fresh copy of the defaults and then runs the check as if a given
// path had been written. The expected reason is compared in full, so its path, wording and range
// are all fixed by the table; changing a message or a bound means changing the rows that quote it.
TEST(SettingsCheck, EachValueHasItsTypeAndNothingTheProgramsReadIsMissing) {
  struct Row {
    const char *name;
    const char *path;  // edited, and what is checked ("" the whole tree)
    // A function rather than a ready value, because edit takes the value over and each row needs
    // its own. A lambda that returns nullptr asks edit to remove the path.
    std::function<json_t *()> value;  // none: removed
    // This may be the edited path itself, an object above it or the whole tree. Where it lies
    // above, as with "plugins.scache.cache_entries" checked at "plugins.scache", the row shows
    // that the check goes down into what was written.
    const char *checked;
    const char *refusal;  // "" accepted
  };
  // A removed or emptied object is reported by the first thing found missing. Emptying
  // "daemon.settings.scheduler" yields "daemon.settings.scheduler.settings: missing", not a
  // complaint about the object that was written. For these rows the expected text thus depends on
  // the order in which the check visits members.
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
      {"a subtree outside the typed ones emptied", "plugins.sva", [] { return json_object(); },
       "plugins.sva", "plugins.sva.enabled: missing"},
      {"the scheduler settings with only the tasks", "daemon.settings.scheduler.settings",
       [] { return json_pack("{s:[]}", "tasks"); }, "daemon.settings.scheduler.settings",
       "daemon.settings.scheduler.settings.deferred_tasks_wait_for_response: missing"},
      {"the system log settings emptied", "daemon.settings.syslog", [] { return json_object(); },
       "daemon.settings.syslog", "daemon.settings.syslog.log_format_summ: missing"},
      {"a text where a number belongs", "plugins.scache.cache_entries",
       [] { return json_string("lots"); }, "plugins.scache", "plugins.scache.cache_entries: not an integer"},
      {"an unsigned number below 0", "daemon.settings.general.num_thrd_fast",
       [] { return json_integer(-1); }, "daemon.settings.general.num_thrd_fast",
       "daemon.settings.general.num_thrd_fast: -1 is outside 0..32"},
      {"a cache size beyond the int its reader holds", "plugins.scache.cache_entries",
       [] { return json_integer(json_int_t{1} << 31); }, "plugins.scache",
       "plugins.scache.cache_entries: 2147483648 is outside 1..1048576"},
      {"a number beyond its width", "daemon.settings.general.num_thrd_fast",
       [] { return json_integer(json_int_t{1} << 32); }, "",
       "daemon.settings.general.num_thrd_fast: 4294967296 is outside 0..32"},
      {"a number where an array belongs", "daemon.settings.report.domains",
       [] { return json_integer(3); }, "daemon.settings", "daemon.settings.report.domains: not an array"},
      {"a number where the default is a text", "plugins.proxy.protoscan.http.ports",
       [] { return json_integer(80); }, "", "plugins.proxy.protoscan.http.ports: not a text"},
      {"a text where the default is a number", "plugins.sva.epsec_port",
       [] { return json_string("lots"); }, "plugins.sva.epsec_port",
       "plugins.sva.epsec_port: not an integer"},
      {"a guest link port beyond the ports there are", "plugins.sva.epsec_port",
       [] { return json_integer(json_int_t{1} << 31); }, "plugins.sva",
       "plugins.sva.epsec_port: 2147483648 is outside 1024..65535"},
      {"a negative number its reader holds unsigned", "plugins.proxy.verbose",
       [] { return json_integer(-1); }, "plugins.proxy.verbose",
       "plugins.proxy.verbose: -1 is outside 0..4294967295"},
      {"the widest number its reader holds unsigned", "plugins.proxy.verbose",
       [] { return json_integer(0xFFFFFFFF); }, "plugins.proxy.verbose", ""},
      {"a number beyond the unsigned its reader holds", "plugins.proxy.verbose",
       [] { return json_integer(json_int_t{1} << 32); }, "plugins.proxy.verbose",
       "plugins.proxy.verbose: 4294967296 is outside 0..4294967295"},
      {"the daemon's run-time state left out", "runtime.settings", [] { return nullptr; }, "",
       "runtime.settings: missing"},
      {"the action after the last scan left out", "runtime.settings.action_after_last_scan",
       [] { return nullptr; }, "runtime.settings",
       "runtime.settings.action_after_last_scan: missing"},
      {"the action after the last scan emptied", "runtime.settings.action_after_last_scan",
       [] { return json_object(); }, "runtime.settings.action_after_last_scan",
       "runtime.settings.action_after_last_scan.count_down_started: missing"},
      {"the user's choices emptied", "runtime.settings.action_after_last_scan.user_inputs",
       [] { return json_object(); }, "runtime.settings.action_after_last_scan.user_inputs",
       "runtime.settings.action_after_last_scan.user_inputs.action: missing"},
      {"a run-time flag of another kind", "runtime.settings.action_after_last_scan.can_save_session",
       [] { return json_true(); }, "runtime.settings.action_after_last_scan",
       "runtime.settings.action_after_last_scan.can_save_session: not an integer"},
      {"a count-down start beyond an int", "runtime.settings.action_after_last_scan.count_down_started",
       [] { return json_pack("{s:I, s:i}", "tv_sec", json_int_t{1} << 40, "tv_nsec", 0); },
       "runtime.settings.action_after_last_scan.count_down_started", ""},
      {"a feature flag left out", "runtime.settings.features.onaccess", [] { return nullptr; },
       "runtime.settings.features", "runtime.settings.features.onaccess: missing"},
      {"the features left out", "runtime.settings.features", [] { return nullptr; },
       "runtime.settings", "runtime.settings.features: missing"},
      {"the features emptied", "runtime.settings.features", [] { return json_object(); },
       "runtime.settings.features", "runtime.settings.features.onaccess: missing"},
      {"on-access switched on with the defaults' profile", "plugins.fac.settings.enabled",
       [] { return json_true(); }, "plugins.fac.settings.enabled", ""},
      {"the on-access profile left out", "plugins.fac",
       [] {
         // The object is built from the defaults' own settings, so the absent profile is the one
         // thing that can be refused.
         json_t *defaults = settings_defaults();
         // The capital O takes an additional reference to the borrowed settings. With a small o
         // the packed object would share the sole reference, and releasing the defaults on the
         // next line would leave it pointing at freed memory.
         json_t *fac = json_pack("{s:O}", "settings", tree_get(defaults, "plugins.fac.settings"));
         json_decref(defaults);
         return fac;
       },
       "plugins.fac", "plugins.fac.profile: missing"},
      {"the on-access profile's action left out", "plugins.fac.profile.settings.action_av",
       [] { return json_pack("{s:i, s:i, s:i}", "infected", 1, "notscanned", 0, "deleted", 0); },
       "plugins.fac.profile", "plugins.fac.profile.settings.action_av.action: missing"},
      {"the on-access profile's action a text", "plugins.fac.profile.settings.action_av.action",
       [] { return json_string("x"); }, "plugins.fac",
       "plugins.fac.profile.settings.action_av.action: not an integer"},
      {"the daemon's run-time state of another kind", "runtime.settings.action_after_last_scan",
       [] { return json_string("x"); }, "runtime.settings.action_after_last_scan",
       "runtime.settings.action_after_last_scan: not an object"},
      {"a run-time count of another kind",
       "runtime.settings.action_after_last_scan.user_inputs.action", [] { return json_string("x"); },
       "runtime.settings", "runtime.settings.action_after_last_scan.user_inputs.action: not an integer"},
      {"a text where the default is a boolean", "plugins.proxy.enabled",
       [] { return json_string("yes"); }, "", "plugins.proxy.enabled: not a boolean"},
      {"an object where the default is an array", "plugins.proxy.url_black.url",
       [] { return json_object(); }, "", "plugins.proxy.url_black.url: not an array"},
      {"values of the defaults' kinds", "plugins.proxy",
       [] {
         // The port sits on the lower end of its range, 1024, and "unknown" is a member that the
         // defaults do not have. Both have to be accepted for this row to pass.
         json_t *proxy = json_pack("{s:b, s:i, s:i, s:s}", "enabled", 1, "listen_port", 1024,
                                   "verbose", 1, "unknown", "x");
         // A written object must be complete, so the members not packed above are borrowed from
         // the defaults; without them the check would answer with a missing member instead of
         // accepting the row.
         json_t *defaults = settings_defaults();
         json_t *given = tree_get(defaults, "plugins.proxy");
         // json_object_set takes its own reference to each member, unlike json_object_set_new,
         // which is why the defaults can be released after the loop.
         for (const char *key : {"protoscan", "url_exclude", "url_white", "url_black",
                                 "url_allow_only_white_list"})
           json_object_set(proxy, key, json_object_get(given, key));
         json_decref(defaults);
         return proxy;
       },
       "plugins.proxy", ""},
      {"a vdb age beyond the int its reader holds",
       "daemon.settings.update.out_virus_signature_db_alert.max_vdb_age",
       [] { return json_integer(json_int_t{1} << 31); }, "daemon.settings.update",
       "daemon.settings.update.out_virus_signature_db_alert.max_vdb_age: 2147483648 is outside "
       "0..49710"},
      {"a required object made a number", "plugins.proxy.protoscan", [] { return json_integer(1); },
       "", "plugins.proxy.protoscan: not an object"},
      {"a value written at a path may not drop plain members", "plugins.scache",
       [] { return json_pack("{s:i}", "cache_entries", 5); }, "plugins.scache",
       "plugins.scache.enabled: missing"},
      {"a scan-cache port its server cannot serve on", "plugins.scache.port",
       [] { return json_integer(0); }, "plugins.scache.port",
       "plugins.scache.port: 0 is outside 1024..65535"},
      {"a scan-cache log level beyond debug", "plugins.scache.loglevel",
       [] { return json_integer(5); }, "plugins.scache.loglevel",
       "plugins.scache.loglevel: 5 is outside 0..4"},
      {"an account name", "daemon.settings.general.restricted_user",
       [] { return json_string("scan2"); }, "daemon.settings.general.restricted_user", ""},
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
         // The built task carries max_defer, so deleting it leaves a task that is complete but for
         // this member. The refusal shows that a task member has no default to fall back on here.
         json_t *t = task(true);
         json_object_del(json_object_get(t, "trigger"), "max_defer");
         return json_pack("[o]", t);
       },
       kTasks, "daemon.settings.scheduler.settings.tasks[0].trigger.max_defer: missing"},
      {"a task id beyond what the scheduler holds", kTasks,
       [] {
         // The id is 2147483648, one past the largest 32-bit int. The one is widened to json_int_t
         // before the shift, since shifting a plain int by 31 places would not give that positive
         // number.
         json_t *t = task(true);
         json_object_set_new(t, "task_id", json_integer(json_int_t{1} << 31));
         return json_pack("[o]", t);
       },
       kTasks, "daemon.settings.scheduler.settings.tasks[0].task_id: 2147483648 is outside 0..2147483647"},
      {"a task of a trigger kind the scheduler has not", kTasks,
       [] { return json_pack("[o]", with_trigger(task(true), "date_type", json_integer(99))); },
       kTasks, "daemon.settings.scheduler.settings.tasks[0].trigger.date_type: not a kind of trigger"},
      {"a user-defined task whose expression does not parse", kTasks,
       [] {
         // Kind 6 is the one whose userdef text gets parsed. The template has an empty userdef
         // under kind 4 and passes, so both members have to be set to reach this refusal.
         json_t *t = with_trigger(task(true), "date_type", json_integer(6));
         return json_pack("[o]", with_trigger(t, "userdef", json_string("not a schedule")));
       },
       kTasks, "daemon.settings.scheduler.settings.tasks[0].trigger.userdef: not a schedule expression"},
      {"a user-defined task", kTasks,
       [] {
         // This differs from the row before in the expression alone, so the two together show that
         // the text decides and not the kind of trigger.
         json_t *t = with_trigger(task(true), "date_type", json_integer(6));
         return json_pack("[o]", with_trigger(t, "userdef", json_string("30 2 * * * 1-5")));
       },
       kTasks, ""},
      {"an interval task without an interval", kTasks,
       [] {
         // The template's interval is 3600. Under kind 3 a zero is refused by the schedule rule,
         // with its own wording instead of a range such as "outside 1..n".
         json_t *t = with_trigger(task(true), "date_type", json_integer(3));
         return json_pack("[o]", with_trigger(t, "settings_time", json_integer(0)));
       },
       kTasks, "daemon.settings.scheduler.settings.tasks[0].trigger.settings_time: not an interval above 0"},
      {"a task whose flag is a text", kTasks,
       [] {
         // Flags may be booleans or 0/1, but a text is neither. This row checks the whole tree,
         // whereas the other faulty tasks are checked at the task array, so the task rules are
         // shown to apply from the root as well.
         json_t *t = task(true);
         json_object_set_new(json_object_get(t, "trigger"), "enabled", json_string("yes"));
         return json_pack("[o]", t);
       },
       "", "daemon.settings.scheduler.settings.tasks[0].trigger.enabled: not a boolean"},
  };
  // A new tree for each row keeps the edits apart; one left over from an earlier row would be
  // reported first and hide the fault under test.
  for (const Row &row : rows) {
    json_t *tree = settings_defaults();
    edit(tree, row.path, row.value());
    // An accepted row expects the empty string, so one comparison serves both outcomes. The row's
    // name is printed because many rows share a path.
    EXPECT_EQ(settings_check(tree, row.checked), row.refusal) << row.name;
    json_decref(tree);
  }
}

// The names the system's useradd takes everywhere, at most 32 long.
TEST(SettingsCheck, AnAccountNameIsOneTheAccountToolsTake) {
  // This is the longest accepted name. The rows derive their neighbours from it: one more letter
  // makes 33 and is refused.
  const std::string thirty_two(32, 'a');
  // A closing '$' counts towards the length: 31 letters and '$' make 32 and are taken, 32 letters
  // and '$' make 33 and are refused. The '$' may stand at the end only, and not alone. Capitals, a
  // leading digit or hyphen, and bytes beyond ASCII are refused.
  const struct {
    std::string name;
    bool taken;
  } rows[] = {
      {"trov", true},         {"scan2", true},          {"_trov", true},
      {"trov-x_2", true},     {"trov$", true},          {thirty_two, true},
      {thirty_two + "a", false}, {std::string(40, 'a'), false},
      {thirty_two.substr(1) + "$", true}, {thirty_two + "$", false},
      {"", false},            {"$", false},             {"Trov1", false},
      {"1trov", false},       {"123", false},           {"-trov", false},
      {"a b", false},         {"a:b", false},           {"a.b", false},
      {"a/b", false},         {"tr$ov", false},         {"\xc3\xa9", false},
  };
  for (const auto &row : rows) {
    json_t *tree = settings_defaults();
    edit(tree, "daemon.settings.general.restricted_user", json_string(row.name.c_str()));
    const std::string refusal = settings_check(tree, "daemon.settings.general.restricted_user");
    // The table says only whether a name is taken, so the comparison is on emptiness; the reason
    // is printed to explain a mismatch.
    EXPECT_EQ(refusal.empty(), row.taken) << row.name << ": " << refusal;
    if (!row.taken) {
      // Position 0 demands that the reason begins with the path and this wording. Text may follow
      // it, which is why the whole reason is not compared.
      EXPECT_EQ(refusal.find("daemon.settings.general.restricted_user: not an account name"), 0u)
          << refusal;
    }
    json_decref(tree);
  }
}

// Each row of the bounds table that a reader needs: the extreme values it
// takes are stored, the first ones past them are refused, naming the path.
TEST(SettingsCheck, TheBoundsTableTakesItsEndsAndRefusesPastThem) {
  // The slash and 94 letters make 95 bytes, the longest accepted. The refused value adds one
  // letter, which gives the 96 bytes quoted in the reason.
  const std::string socket_path = "/" + std::string(94, 's');
  // A row is two cases on one path. The refused value is often the next one after the bound, such
  // as 33 after 32, but some rows go far past it instead. Zero is a case of its own for the
  // message intervals: 0 and 100 are taken, while 1 and 99 are refused.
  const struct {
    const char *path;
    // JSON source, so that one column can hold numbers, texts and arrays. A text needs its own
    // quotes within the C++ string, and a backslash is read twice, by C++ and then by JSON.
    std::string taken;    // JSON
    // Two percent signs make one placeholder, whatever stands between them. "%a" repeated 130
    // times has 130 signs and so gives the 65 placeholders of its reason, one over 64. The row
    // with 20000 times "%subject%" breaks both limits and is expected to be refused for its
    // length.
    std::string refused;  // JSON
    // A part of the reason that must occur somewhere in it. It may be shorter than the full
    // wording, so a row can leave out the value and give the range alone.
    const char *why;
  } rows[] = {
      {"plugins.fac.settings.type", "4", "5", "5 is outside 1..4"},
      {"plugins.fac.settings.type", "1", "0", "0 is outside 1..4"},
      {"plugins.fac.settings.type", "1", "-1", "-1 is outside 1..4"},
      {"daemon.settings.general.sock_path", "\"" + socket_path + "\"",
       "\"" + socket_path + "x\"", "a text of 96 bytes is outside 1..95"},
      {"daemon.settings.general.sock_path", "\"/\"", "\"\"", "a text of 0 bytes is outside 1..95"},
      {"daemon.settings.general.num_thrd_shared", "64", "4294967295", "outside 0..64"},
      {"daemon.settings.general.num_thrd_normal", "32", "33", "outside 0..32"},
      {"daemon.settings.general.num_thrd_fast", "0", "33", "outside 0..32"},
      {"plugins.scache.port", "1024", "80", "80 is outside 1024..65535"},
      {"plugins.scache.port", "65535", "65536", "outside 1024..65535"},
      {"plugins.scache.cache_entries", "1048576", "2147483647", "outside 1..1048576"},
      {"plugins.scache.cache_entries", "1", "0", "outside 1..1048576"},
      {"daemon.settings.general.restart_sigerr_max_count", "1", "0", "0 is outside 1..4294967295"},
      {"daemon.settings.general.restart_ex_unavailable_time_delay", "86400", "4000000000",
       "outside 0..86400"},
      {"daemon.settings.report.lifetime", "2147483647", "2147483648", "outside 0..2147483647"},
      {"daemon.settings.update.out_virus_signature_db_alert.max_vdb_age", "49710", "49711",
       "outside 0..49710"},
      {"plugins.sva.msg_mdm_intervals.protection_status.min_repeat_time", "100", "1",
       "1 is neither 0 (off) nor within 100..86400000"},
      {"plugins.sva.msg_mdm_intervals.policy_status.repeat_time", "86400000", "86400001",
       "neither 0 (off) nor within 100..86400000"},
      {"plugins.sva.msg_mdm_intervals.protection_status.max_repeat_time", "0", "99",
       "neither 0 (off) nor within 100..86400000"},
      {"plugins.fac.settings.clean_file_cache.size", "1048576", "4294967295", "outside 0..1048576"},
      {"plugins.proxy.listen_port", "1024", "1023", "outside 1024..65535"},
      {"plugins.sva.epsec_port", "65535", "80", "outside 1024..65535"},
      {"daemon.settings.proxy.server.port", "65535", "65536", "outside 0..65535"},
      {"daemon.settings.syslog.facility", "19", "20", "outside 0..19"},
      {"daemon.settings.scheduler.settings.user_for_external_cmd", "\"trov-x_2\"", "\"a b\"",
       "not an account name"},
      {"plugins.proxy.url_black.url", R"(["blocked.example", "a.example/path?q"])",
       R"(["blocked.example", ""])", "not an entry a URL list takes"},
      {"plugins.proxy.url_white.url", R"(["good.example"])", R"(["bad.example "])",
       "not an entry a URL list takes"},
      {"plugins.proxy.url_exclude.url", "[]", R"(["a\u0001b"])", "not an entry a URL list takes"},
      {"daemon.settings.general.lang", "\"sr_RS.UTF-8@latin\"", "\"de_DE UTF-8\"",
       "not a locale name"},
      {"daemon.settings.general.lang", "\"" + std::string(63, 'C') + "\"",
       "\"" + std::string(64, 'C') + "\"", "not a locale name (0 to 63"},
      {"daemon.settings.general.language", "\"" + std::string(63, 'C') + "\"",
       "\"" + std::string(64, 'C') + "\"", "not a locale name (0 to 63"},
      {"daemon.settings.general.lang", "\"\"", "\"../../tmp/x\"", "not a locale name"},
      {"daemon.settings.general.language", "\"pt-BR\"", "\"en_US/x\"", "not a locale name"},
      {"daemon.settings.general.language", "\"Deutsch\"", "\"d\\u00e9\"", "not a locale name"},
      {"plugins.scache.hmac_key", "\"" + std::string(4096, 'k') + "\"",
       "\"" + std::string(4097, 'k') + "\"", "a text of 4097 bytes is outside 0..4096"},
      {"daemon.settings.syslog.log_format_summ", "\"" + repeated("%name%", 64) + "\"",
       "\"" + repeated("%name%", 65) + "\"", "65 placeholders holds more than 64"},
      // "%%" is a percent sign and an escaped one starts nothing.
      {"daemon.settings.syslog.log_format_part", "\"" + repeated("%%\\\\%", 600) + "\"",
       "\"" + repeated("%a", 130) + "\"", "65 placeholders"},
      {"daemon.settings.syslog.log_format_part", "\"" + std::string(4000, 'x') + "\"",
       "\"" + std::string(4001, 'x') + "\"", "a template of 4001 bytes is longer than 4000"},
      {"daemon.settings.global_scanner.antispam", "\"%subject% %from%\"",
       "\"" + repeated("%subject%", 20000) + "\"", "is longer than 4000"},
  };
  for (const auto &row : rows) {
    // The tree is built anew for each half, so the refused value is not judged on top of the
    // accepted one.
    for (const bool taken : {true, false}) {
      json_t *tree = settings_defaults();
      const std::string &text = taken ? row.taken : row.refused;
      // JSON_DECODE_ANY is needed because json_loads otherwise accepts only an object or an array
      // as the root, and most rows are a bare number or text. A typing error in a row would give
      // null, which edit takes as a removal, so the row would then test a missing member.
      edit(tree, row.path, json_loads(text.c_str(), JSON_DECODE_ANY, nullptr));
      const std::string refusal = settings_check(tree, row.path);
      if (taken) {
        EXPECT_EQ(refusal, "") << row.path << " = " << text;
      } else {
        // The position must be 0: finding the path later in the reason, or not at all, fails the
        // row.
        EXPECT_EQ(refusal.find(row.path), 0u) << row.path << " = " << text << ": " << refusal;
        EXPECT_NE(refusal.find(row.why), std::string::npos) << refusal;
      }
      json_decref(tree);
    }
  }
}

// The daemon leaves root for this account: never root's, never a name the
// start cannot make an account of.
TEST(SettingsCheck, TheRestrictedUserIsNoAccountOfRootAndNoBareGroup) {
  constexpr char kPath[] = "daemon.settings.general.restricted_user";
  // Root is the one row that does not depend on the machine. The rows added below are taken from
  // its own accounts and groups, so how many cases run differs from one machine to another.
  std::vector<std::pair<std::string, const char *>> rows = {
      {"root", "daemon.settings.general.restricted_user: an account of uid 0"}};
  // A group of the machine without an account of its name, when it has one.
  setgrent();
  // The group database is walked until the first group that has no account of the same name. Where
  // there is none, the loop ends without a row and this case is left untested rather than failed.
  while (const group *g = getgrent()) {
    // The name must also be a valid account name. Otherwise the check would refuse it for its
    // spelling, and the reason expected here would not match.
    if (!getpwnam(g->gr_name) && account_name_valid(g->gr_name)) {
      // The row keeps its own std::string copy of the name, because the entry from getgrent lives
      // in storage that the next call or endgrent may overwrite.
      rows.emplace_back(g->gr_name,
                        "daemon.settings.general.restricted_user: a group of that name exists "
                        "without an account");
      break;
    }
  }
  endgrent();
  // The account that runs this test, unless it is root's, is taken.
  const passwd *own = getpwuid(getuid());
  // getpwuid gives null for a uid without an account, as may happen in a container, so it is
  // tested first. The name is copied into the row at once, as a later account lookup may reuse the
  // storage behind own.
  if (own && own->pw_uid != 0 && account_name_valid(own->pw_name)) rows.emplace_back(own->pw_name, "");
  // The reason for root and for the group is compared in full, and the empty one added for the
  // test's own account means that it is accepted.
  for (const auto &[name, refusal] : rows) {
    json_t *tree = settings_defaults();
    edit(tree, kPath, json_string(name.c_str()));
    EXPECT_EQ(settings_check(tree, kPath), refusal) << name;
    json_decref(tree);
  }
}

// The settings dump is read back key by key as paths: a whole tree written
// keeps only top-level keys that are such a path's first name.
TEST(SettingsCheck, AWholeTreeKeepsTopLevelKeysThatNameAPath) {
  // The four keys cover an empty name, a dot at the end, one in the middle and one at the start.
  // Split at its dots, none of them would come back as the same single key.
  for (const char *key : {"", "x.", "a.b", ".x"}) {
    json_t *tree = settings_defaults();
    // The key is set directly on the root. With tree_set a key such as "a.b" would be read as a
    // path of two parts, and the odd key under test would not come into being.
    json_object_set_new(tree, key, json_integer(1));
    // The expected text goes through settings_printable because a reason names such keys in
    // printable form. These four keys hold neither a control byte nor '|', so it leaves them as
    // they are.
    EXPECT_EQ(settings_check(tree, ""),
              settings_printable("\"" + std::string(key) + "\": not a name a settings path can hold"))
        << key;
    json_decref(tree);
  }
  json_t *tree = settings_defaults();
  // The counterpart to the loop: an unknown key is no fault as long as its name is one that a path
  // can start with.
  json_object_set_new(tree, "from_a_newer_release", json_integer(1));
  EXPECT_EQ(settings_check(tree, ""), "");
  json_decref(tree);
}

// settings_fill_plain_members runs before the check and puts back what an older document lacks. A
// number, a text or an array counts as plain and is restored; a missing subtree is left out and
// still refused, with the on-access profile as the exception among these rows.
TEST(SettingsCheck, AnEarlierBuildsSettingsTakeTheDefaultsOfTheirMissingPlainMembers) {
  struct Row {
    const char *name;
    const char *removed;
    const char *refusal;
  };
  const Row rows[] = {
      {"a plain member of the daemon's settings", "daemon.settings.update.minimal_update_interval", ""},
      {"a plain member of the scan cache's", "plugins.scache.hmac_key", ""},
      {"a plain member of the on-access agent's", "plugins.fac.settings.synchronize_network_access",
       ""},
      {"a plain member nobody types", "plugins.sva.vm_threads", ""},
      {"an array", "daemon.settings.scheduler.settings.tasks", ""},
      {"a subtree", "daemon.settings.disklogs", "daemon.settings.disklogs: missing"},
      {"the on-access profile, which the defaults gained later", "plugins.fac.profile", ""},
  };
  for (const Row &row : rows) {
    json_t *tree = settings_defaults();
    edit(tree, row.removed, nullptr);
    // Filling changes its argument in place, so it is given a deep copy and the tree with the gap
    // stays as it was.
    json_t *document = json_deep_copy(tree);
    settings_fill_plain_members(document, "");
    EXPECT_EQ(settings_check(document, ""), row.refusal) << row.name;
    // The refused row is not compared, since its document still lacks the subtree and cannot equal
    // the defaults.
    if (!*row.refusal) {
      json_t *defaults = settings_defaults();
      // Passing the check would only show that the restored member has a fitting type. Equality
      // with the defaults shows that it also has the right value and that nothing else was added
      // or altered. json_equal ignores the order of members, so a member restored at the end of
      // its object does no harm.
      EXPECT_TRUE(json_equal(document, defaults)) << row.name;
      json_decref(defaults);
    }
    json_decref(document);
    json_decref(tree);
  }
}

// One fault is planted in each tree: a number where "plugins.syscon.admin_password" must be a
// text. A write elsewhere passes, even of a sibling in the same object. A write of an object that
// holds the faulty member, up to the root, is refused with the path of the member. A write that is
// itself wrong is reported for its own fault.
TEST(SettingsCheck, AFaultStoredBeforeAWriteRefusesOnlyTheWritesThatReachIt) {
  struct Row {
    const char *written;
    // JSON source, or null when nothing is edited and the path is merely passed to the check as
    // written.
    const char *value;
    const char *refusal;
  };
  const Row rows[] = {
      {"daemon.settings.general.num_thrd_fast", "7", ""},
      {"plugins.syscon.updates_enabled", "1", ""},
      {"daemon.settings.general.num_thrd_fast", "\"x\"",
       "daemon.settings.general.num_thrd_fast: not an integer"},
      {"plugins.syscon", R"({"admin_password": 5, "updates_enabled": 0, "system_upd_enabled": 0})",
       "plugins.syscon.admin_password: not a text"},
      {"plugins", nullptr, "plugins.syscon.admin_password: not a text"},
      {"", nullptr, "plugins.syscon.admin_password: not a text"},
  };
  for (const Row &row : rows) {
    json_t *tree = settings_defaults();
    // The fault goes in before the row's own write, as it would be in a stored tree. The row that
    // writes "plugins.syscon" replaces this object and therefore brings the wrong kind along in
    // its own value.
    edit(tree, "plugins.syscon.admin_password", json_integer(5));
    // The guard matters: edit would take a null value as a request to remove the path.
    if (row.value) edit(tree, row.written, json_loads(row.value, JSON_DECODE_ANY, nullptr));
    EXPECT_EQ(settings_check(tree, row.written), row.refusal) << row.written;
    json_decref(tree);
  }
}

// The newline, the bar and the DEL byte each become one '?', so the six bytes stay six and the
// ordinary letters keep their places.
TEST(SettingsCheck, ReasonsShowOutsideKeysPrintably) {
  EXPECT_EQ(settings_printable("a\nb|c\x7f"), "a?b?c?");
}


// levels objects each holding the next under "p", the last one 1.
json_t *nested(size_t levels) {
  // Built from the inside out: nested(0) is the bare 1 and nested(2) is {"p":{"p":1}}. Set at a
  // path of n parts, the innermost 1 stands at level n + levels, which is how the rows below reach
  // exactly 64 or 65.
  json_t *value = json_integer(1);
  // The small o hands the inner value over to its new parent, so there is a single reference to
  // release at the end, that of the outermost object.
  for (size_t i = 0; i < levels; i++) value = json_pack("{s:o}", "p", value);
  return value;
}

json_t *nested_arrays(size_t levels) {
  // The array counterpart of nested: nested_arrays(2) is [[1]]. An array has to count as a level
  // just as an object does for the row that uses it to be refused.
  json_t *value = json_integer(1);
  for (size_t i = 0; i < levels; i++) value = json_pack("[o]", value);
  return value;
}

json_t *object_of(size_t members) {
  json_t *value = json_object();
  // The numbered keys m0, m1 and so on are distinct, so the object ends up with exactly the
  // requested number of members; a repeated key would replace a member instead of adding one.
  for (size_t i = 0; i < members; i++)
    json_object_set_new(value, ("m" + std::to_string(i)).c_str(), json_integer(1));
  return value;
}

// The length is passed explicitly, and json_stringn copies the bytes before the temporary string
// goes away. Each 'x' takes one byte in JSON as well, with no escaping, so the byte counts in the
// tests below are exact. Zero bytes give an empty text.
json_t *text_of(size_t bytes) { return json_stringn(std::string(bytes, 'x').data(), bytes); }

// Count is the total number of parts, including those already in under. "plugins.sva.x" has two
// dots and so three parts; for 64 the loop appends ".p" 61 times. A count of three or less returns
// it unchanged.
std::string parts(const std::string &under, size_t count) {
  std::string path = under;
  for (size_t i = std::count(under.begin(), under.end(), '.') + 1; i < count; i++) path += ".p";
  return path;
}

// The tree's shape holds wherever a value stands: below a settings type,
// below the defaults only, or where neither describes it. What it takes,
// both exports carry back into an equal tree.
// An object of arrays of zeros that, set as a new member of an object of
// the defaults, makes the whole tree values values.
json_t *zeros_making(size_t values) {
  // The number to fill is worked out from the current defaults, so the result stays exact when the
  // defaults gain or lose values. The caller must ask for more values than the defaults already
  // hold, as the subtraction is unsigned.
  json_t *defaults = settings_defaults();
  // The extra 1 stands for the object returned here, which counts as a value itself.
  size_t left = values - settings_value_count(defaults) - 1;
  // The daemon's own state is not counted in the whole, so what the defaults hold of it is added
  // back to the number to fill. Without this the tree would fall short of the bound by that many
  // values.
  for (const char *state : kSettingsOwnState)
    if (json_t *inside = tree_get(defaults, state)) left += settings_value_count(inside);
  json_decref(defaults);
  json_t *value = json_object();
  // Zeros are spread over several arrays because one array may not exceed the member limit. With
  // 70000 left, the first array uses 65537 values, itself and 65536 zeros, and the second takes
  // the remaining 4463 as itself and 4462 zeros.
  for (size_t i = 0; left > 0; i++) {
    json_t *zeros = json_array();
    // The array counts as a value too, so it is paid for before its zeros. If just one value is
    // left, an empty array uses it up exactly.
    left--;
    for (; left > 0 && json_array_size(zeros) < kSettingsShapeMax.members; left--)
      json_array_append_new(zeros, json_integer(0));
    json_object_set_new(value, ("a" + std::to_string(i)).c_str(), zeros);
  }
  return value;
}

// The limits come in pairs, one row at the limit and one just past it, so a shift by one in either
// direction fails. Level limits count from the root: "plugins.sva.x" has 3 parts, so nested(61)
// ends at level 64 and nested(62) at 65. "daemon.settings.general.x" has 4 parts and reaches the
// same levels with 60 and 61.
TEST(SettingsCheck, TheTreeKeepsItsShapeWhereverAValueStands) {
  const size_t most_values = kSettingsShapeMax.values;
  const struct {
    const char *name;
    // Both the place that is edited and the one checked. It is a std::string because the longest
    // path is put together by parts.
    std::string path;
    std::function<json_t *()> value;
    const char *why;  // "" when taken
  } rows[] = {
      {"a path of 64 parts where nothing describes it", parts("plugins.sva.x", 64),
       [] { return json_integer(1); }, ""},
      {"objects to the 64th level where nothing describes them", "plugins.sva.x",
       [] { return nested(61); }, ""},
      {"objects to the 65th level", "plugins.sva.x", [] { return nested(62); },
       "nested deeper than 64 levels"},
      {"a member a type leaves out, to the 65th level", "daemon.settings.general.x",
       [] { return nested(61); }, "nested deeper than 64 levels"},
      {"a member a type leaves out, to the 64th level", "daemon.settings.general.x",
       [] { return nested(60); }, ""},
      {"arrays to the 65th level", "scan.x", [] { return nested_arrays(63); },
       "nested deeper than 64 levels"},
      {"a whole tree with a member to the 65th level", "",
       [] {
         // The empty path of this row makes edit replace the whole root, so the value has to be a
         // complete settings tree. "plugins.x" has 2 parts, and nested(63) takes it to level 65.
         json_t *tree = settings_defaults();
         json_object_set_new(json_object_get(tree, "plugins"), "x", nested(63));
         return tree;
       },
       "nested deeper than 64 levels"},
      {"an object of 65536 members", "plugins.sva.x", [] { return object_of(65536); }, ""},
      {"an object of 65537 members", "plugins.sva.x", [] { return object_of(65537); },
       "65537 members are more than 65536"},
      {"a text of 4 MiB", "plugins.sva.x", [] { return text_of(4 << 20); }, ""},
      {"a text of 9 MiB", "plugins.sva.x", [] { return text_of(9 << 20); },
       "bytes is more than 8388608"},
      {"a whole of as many values as it may hold", "plugins.sva.x",
       [&] { return zeros_making(most_values); }, ""},
      {"a whole of a value more", "plugins.sva.x", [&] { return zeros_making(most_values + 1); },
       "values is more than 131072"},
      {"the least subnormal real", "plugins.sva.x", [] { return json_real(5e-324); }, ""},
      {"a subnormal real", "plugins.sva.x", [] { return json_real(-1e-320); }, ""},
  };
  for (const auto &row : rows) {
    json_t *tree = settings_defaults();
    edit(tree, row.path, row.value());
    const std::string refusal = settings_check(tree, row.path);
    if (!*row.why) {
      EXPECT_EQ(refusal, "") << row.name;
      // An accepted tree has to survive both exports. If the check took a value that one format
      // cannot carry, such as a subnormal real that is rounded away, the comparison below would
      // fail although the check passed.
      const std::string xml = settings_to_xml(tree);
      // Null on a parse failure, which the expectation tests before it compares the trees.
      json_t *from_xml = settings_from_xml(xml.c_str(), xml.size());
      EXPECT_TRUE(from_xml && json_equal(from_xml, tree)) << row.name;
      json_decref(from_xml);
      char *text = json_dumps(tree, JSON_COMPACT);
      // Rejecting duplicates makes the read fail if the export wrote one key twice in an object;
      // otherwise the last one would win unnoticed.
      json_t *from_json = json_loads(text, JSON_REJECT_DUPLICATES, nullptr);
      EXPECT_TRUE(from_json && json_equal(from_json, tree)) << row.name;
      json_decref(from_json);
      // json_dumps returns memory from malloc, which belongs to the caller and is not a json_t, so
      // json_decref would be wrong for it.
      free(text);
    } else {
      EXPECT_NE(refusal.find(row.why), std::string::npos) << row.name << ": " << refusal;
    }
    json_decref(tree);
  }
}

// A tree stored larger than the whole may be (a file edited by hand) takes
// writes elsewhere, as any fault stored before, and refuses a write of the
// part that makes it so.
TEST(SettingsCheck, AWholeStoredTooLargeRefusesOnlyTheWritesThatMakeItSo) {
  // The large text alone has 8388608 bytes, the bound for the whole, so its quotes and the
  // remaining settings already push the tree past it. The first two rows write elsewhere and are
  // taken even though the second makes the tree larger still. The last row grows the large text
  // and is refused.
  const struct {
    const char *written;
    // For the large text this is the growth, not the final length: 1048576 more bytes make it
    // 9437184. For the other paths it is the length of the text written.
    size_t bytes;  // a text of as many bytes written there
    bool taken;
  } rows[] = {
      {"plugins.scache.hmac_key", 16, true},
      {"plugins.sva.y", 100, true},
      {"plugins.sva.x", 1 << 20, false},  // the large text itself, grown
  };
  for (const auto &row : rows) {
    json_t *tree = settings_defaults();
    // Put in place without a check, as a file edited by hand would bring it.
    edit(tree, "plugins.sva.x", text_of(8u << 20));
    // A borrowed reference, valid until the text is replaced. Its length is read for the argument
    // below, before edit swaps the value out; it must not be used after that.
    json_t *stored = tree_get(tree, "plugins.sva.x");
    if (strcmp(row.written, "plugins.sva.x") == 0)
      edit(tree, row.written, text_of(json_string_length(stored) + row.bytes));
    else
      edit(tree, row.written, text_of(row.bytes));
    const std::string refusal = settings_check(tree, row.written);
    EXPECT_EQ(refusal.empty(), row.taken) << row.written << ": " << refusal;
    json_decref(tree);
  }
}

// The daemon's own state, which it writes as it runs, has an allowance of
// its own: its writes are taken beside a whole at its bound, and it stays
// within the allowance.
TEST(SettingsCheck, TheDaemonsOwnStateIsTakenBesideAWholeAtItsBound) {
  // Every row starts from a tree that holds exactly 131072 counted values. An ordinary single
  // value makes it 131073 and is refused, while the six values of object_of(5) are taken in either
  // place that belongs to the daemon's state.
  const struct {
    const char *written;
    std::function<json_t *()> value;
    const char *why;  // "" when taken
  } rows[] = {
      {"runtime.settings.x", [] { return object_of(5); }, ""},
      {"daemon.settings.scheduler.data.x", [] { return object_of(5); }, ""},
      {"plugins.sva.y", [] { return json_integer(1); }, "the whole of 131073 values"},
      {"runtime.settings.x",
       [] {
         // This goes past the daemon's allowance on purpose: the zeros alone equal it, and the
         // array that holds them counts as one more.
         json_t *zeros = json_array();
         for (size_t i = 0; i < kSettingsOwnStateValues; i++)
           json_array_append_new(zeros, json_integer(0));
         return zeros;
       },
       "the daemon's own state of"},
  };
  for (const auto &row : rows) {
    json_t *tree = settings_defaults();
    edit(tree, "plugins.sva.x", zeros_making(kSettingsShapeMax.values));
    // The starting point has to be accepted, or a later refusal would say nothing about the row's
    // own write. The ASSERT ends the test at once in that case.
    ASSERT_EQ(settings_check(tree, "plugins.sva.x"), "");
    // The second write lands on a full tree, and only its path is then passed to the check. The
    // outcome therefore depends on whether this path belongs to the daemon's state or to the rest.
    edit(tree, row.written, row.value());
    const std::string refusal = settings_check(tree, row.written);
    if (!*row.why)
      EXPECT_EQ(refusal, "") << row.written;
    else
      EXPECT_NE(refusal.find(row.why), std::string::npos) << row.written << ": " << refusal;
    json_decref(tree);
  }
}

// A tree whose rest is at its byte bound before the daemon first writes
// its state, as the largest one an administrator imports: the state's
// member names count with the state, so the tree with it, as its export
// brings it back whole, is taken again.
TEST(SettingsCheck, TheDaemonsFirstStateLeavesATreeAtItsByteBoundImportable) {
  // The place below the scheduler where the daemon keeps its record, used three times: removed at
  // first, then written, then checked by itself.
  const char *record = "daemon.settings.scheduler.data";
  json_t *tree = settings_defaults();
  // Taken out with its name, so that the tree is one the daemon has not yet written its record to.
  // The record's later arrival then adds both name and content.
  edit(tree, record, nullptr);
  // The empty text is there so that its key, quotes and comma are already part of the size
  // measured below. What is left up to the bound is then exactly the number of letters to put in.
  edit(tree, "plugins.sva.x", text_of(0));
  // The rest: the tree without the run-time state, which every tree holds.
  json_t *rest = json_deep_copy(tree);
  // Removed from the deep copy, not from the tree under test. The key goes along with the value,
  // matching a count in which the names of the daemon's state belong to the state.
  json_object_del(rest, "runtime");
  // json_dumpb with no buffer and size 0 writes nothing and returns the number of bytes it would
  // need. If the rest takes 20000 bytes, the text gets 8388608 - 20000 = 8368608 letters.
  const size_t text = kSettingsShapeMax.compact_bytes - json_dumpb(rest, nullptr, 0, JSON_COMPACT);
  json_decref(rest);
  // One letter too many is tried first, which proves that the sum above is exact: the reason must
  // name 8388609 bytes, a single byte over.
  edit(tree, "plugins.sva.x", text_of(text + 1));
  EXPECT_NE(settings_check(tree, "").find("the whole of 8388609 bytes"), std::string::npos);
  edit(tree, "plugins.sva.x", text_of(text));
  EXPECT_EQ(settings_check(tree, ""), "");
  // The record is added to a tree with no byte to spare. If its name or content counted towards
  // the rest, either of the two checks below would refuse the tree.
  edit(tree, record, json_pack("{s:[{s:i,s:i}]}", "last_run", "task_id", 0, "time", 1797564417));
  EXPECT_EQ(settings_check(tree, record), "");
  // The check at the record alone covers the daemon's own write; this one covers an import of the
  // whole tree with the record in it.
  EXPECT_EQ(settings_check(tree, ""), "");
  json_decref(tree);
}

// Every object a write adds members to keeps the member count, however
// many paths the write names below it, so that the whole read back again
// is taken.
TEST(SettingsCheck, EveryObjectAWrittenPathAddsToKeepsItsMemberCount) {
  // The root's own member count is read from the defaults, so the last row lands exactly one over
  // the limit however many top-level keys there are.
  json_t *defaults = settings_defaults();
  const size_t top_level = json_object_size(defaults);
  json_decref(defaults);
  // The written paths are all below the object, which is not among them itself. The check has to
  // look at the object above each written path to notice that it has grown too large.
  const struct {
    const char *name;
    std::string under;  // "" the root
    // For the root row the number is 65537 less the keys already there, since the new keys come on
    // top of them.
    size_t paths;
    const char *why;    // "" when taken
  } rows[] = {
      {"65 536 paths under one object", "plugins.sva.x", 65536, ""},
      {"70 000 paths under one object", "plugins.sva.x", 70000,
       "plugins.sva.x: 70000 members are more than 65536"},
      {"paths under an object they make on the way", "plugins.sva.x.y.z", 65537,
       "plugins.sva.x.y.z: 65537 members are more than 65536"},
      {"a top-level key more than the root may hold", "", 65537 - top_level,
       "the settings: 65537 members are more than 65536"},
  };
  for (const auto &row : rows) {
    json_t *tree = settings_defaults();
    // A borrowed pointer to the object that gets the members; it is released along with the tree.
    json_t *holder = tree;
    if (!row.under.empty()) {
      edit(tree, row.under, json_object());
      // The object is looked up again because edit has taken over the reference given to it. For
      // "plugins.sva.x.y.z" this also shows that the objects on the way, x and y, have been made.
      holder = tree_get(tree, row.under);
    }
    std::vector<std::string> written;
    // The members are set directly and their paths recorded beside them, which leaves the tree and
    // the list as they would be after one write of many paths. A root member has no prefix, so its
    // path is the bare key.
    for (size_t i = 0; i < row.paths; i++) {
      const std::string key = "m" + std::to_string(i);
      written.push_back(row.under.empty() ? key : row.under + "." + key);
      json_object_set_new(holder, key.c_str(), json_integer(1));
    }
    // One call with the full list, not one call for each path, as the count is judged on the
    // finished tree.
    const std::string refusal = settings_check(tree, written);
    if (!*row.why) {
      EXPECT_EQ(refusal, "") << row.name;
      // The same tree has to pass when it is written as a whole, or settings stored path by path
      // could not be read back in from their own export.
      EXPECT_EQ(settings_check(tree, ""), "") << row.name << ": the whole tree written";
    } else {
      EXPECT_EQ(refusal, row.why) << row.name;
    }
    json_decref(tree);
  }
}

// A path longer than the tree may hold is refused before anything of it is
// made, with its reason.
TEST(SettingsCheck, APathOfMorePartsThanTheTreeHoldsMakesNothing) {
  // A refused tree_set must leave no trace, so a deep copy is kept for comparison. A shallow copy
  // would share the inner objects and change along with them.
  json_t *tree = settings_defaults();
  json_t *before = json_deep_copy(tree);
  // The first length is one part over the limit; the other two go far beyond it, and all have to
  // be refused in the same way.
  for (const size_t count : {65, 300, 2100}) {
    const std::string path = parts("plugins.sva.x", count);
    // Starting from true makes the later expectation meaningful: tree_set has to write false
    // itself on a refusal, and a flag it left alone would fail the test.
    bool changed = true;
    json_t *one = json_integer(1);
    EXPECT_FALSE(tree_set(tree, path, one, &changed)) << count;
    // On refusal too the value still belongs to the caller, so it is released here, just as edit
    // does after a success.
    json_decref(one);
    EXPECT_FALSE(changed);
    EXPECT_EQ(settings_path_fault(path), "a path of " + std::to_string(count) +
                                             " parts is longer than 64");
  }
  // Compared after all three attempts. Objects made for the first parts of a path before the
  // refusal, such as "plugins.sva.x" holding a "p", would show up as a difference.
  EXPECT_TRUE(json_equal(tree, before));
  // The longest path allowed gives an empty reason, so the limit is inclusive. The shape test
  // stores a value at this same path.
  EXPECT_EQ(settings_path_fault(parts("plugins.sva.x", 64)), "");
  json_decref(before);
  json_decref(tree);
}

}  // namespace
