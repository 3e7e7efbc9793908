// JSON-backed records: filling, refilling with SetJson, refused objects,
// scheduler tasks and scan arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/settings/sched_task.h"
#include "platform/btree.h"

namespace {

// Feeds records from JSON literals and checks the fields, the held strings and the reference
// counts. parse returns a new reference that each test drops itself, often right after SetJson, so
// that the later checks read through the record's own reference. The scheduler cases start from
// the complete task in kTask and remove or replace one member at a time, while tree_texts and
// array_texts turn the exclude tree and the target list into vectors for comparison.
json_t *parse(const char *text) {
  json_t *v = json_loads(text, 0, nullptr);
  if (!v) abort();
  return v;
}

// Walks from the first node to the last, so the result shows the tree's order as well as its
// content. The nodes point at text inside the record's JSON, which is copied here.
std::vector<std::string> tree_texts(const btree *tree) {
  std::vector<std::string> out;
  for (btree_node *n = BtreeFirst(tree); n; n = BtreeNext(n))
    out.emplace_back(static_cast<const char *>(BtreeNodeData(n)));
  return out;
}

std::vector<std::string> array_texts(const JsonStringArray &a) {
  std::vector<std::string> out;
  for (u32 i = 0; i < a.count; ++i) out.emplace_back(a.items[i] ? a.items[i] : "<none>");
  return out;
}

// The values are picked to show losses: settings_time is 2^33 and failstart is -2^32, neither of
// which fits 32 bits. The targets hold a number among the texts, and the excludes are unsorted
// with "/b" twice.
const char *kTask = R"({
  "task_id": 7, "name": {"use_default": 1, "ids_of_default_text": 42, "user_text": "Nightly"},
  "trigger": {"date_type": 6, "event_type": 2, "enabled": 1, "do_not_run_on_battery": 0,
              "settings_time": 8589934592, "day_of_week": 3, "userdef": "0 3 * * * *",
              "failstart_type": 1, "failstart": -4294967296, "max_defer": 60},
  "action": {"action_type": 4, "usercmd_args": "--all",
             "uscan_args": {"readonly": 1, "profile": "@Smart scan", "targets": ["/home", 5],
                            "excludes": ["/b", "/a", "/b"], "log_user": "root",
                            "shutdown_after_scan": 0, "shutdown_after_scan_locked": 1,
                            "sscan_priority": 2},
             "common": {"machine_uuid": "m-1", "command_uuid": "c-2", "zal_plugin_id": 9}}
})";

TEST(SchedTask, FillsFromACompleteTaskObject) {
  json_t *v = parse(kTask);
  JsonSchedTask task;
  ASSERT_TRUE(task.SetJson(v));
  json_decref(v);  // the record keeps its own reference
  EXPECT_EQ(task.task_id, 7);
  EXPECT_EQ(task.name.ids_of_default_text, 42);
  EXPECT_STREQ(task.name.user_text, "Nightly");
  EXPECT_EQ(task.date_type, 6);
  EXPECT_EQ(task.event_type, 2);
  EXPECT_EQ(task.settings_time, 8589934592LL);
  EXPECT_EQ(task.failstart, -4294967296LL);
  EXPECT_EQ(task.day_of_week, 3);
  EXPECT_STREQ(task.userdef, "0 3 * * * *");
  EXPECT_EQ(task.max_defer, 60);
  EXPECT_EQ(task.action_type, 4);
  EXPECT_STREQ(task.usercmd_args, "--all");
  EXPECT_STREQ(task.machine_uuid, "m-1");
  EXPECT_STREQ(task.command_uuid, "c-2");
  EXPECT_EQ(task.zal_plugin_id, 9);
  const JsonUscanArgs &args = task.uscan_args;
  EXPECT_TRUE(args.Usable());
  EXPECT_EQ(args.readonly, 1);
  EXPECT_STREQ(args.profile, "@Smart scan");
  // The number 5 keeps its place in the list as a null item, so positions still match the JSON
  // array.
  EXPECT_EQ(array_texts(args.targets), (std::vector<std::string>{"/home", "<none>"}));
  // Three entries come out as two: the tree sorts them and keeps one node for equal texts.
  EXPECT_EQ(tree_texts(args.excludes), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_STREQ(args.log_user, "root");
  EXPECT_EQ(args.shutdown_after_scan_locked, 1);
  EXPECT_EQ(args.sscan_priority, 2);
}

// Dropping any one required key leaves the record unusable.
TEST(SchedTask, MissingKeysLeaveTheRecordUnusable) {
  const std::vector<std::vector<const char *>> paths = {
      {"task_id"},
      {"name"},
      {"trigger", "max_defer"},
      {"trigger", "userdef"},
      {"trigger", "settings_time"},
      {"action", "usercmd_args"},
      {"action", "uscan_args"},
      {"action", "common", "zal_plugin_id"},
      {"action", "uscan_args", "excludes"},
      {"action", "uscan_args", "sscan_priority"},
      {"name", "user_text"},
  };
  for (const auto &path : paths) {
    json_t *v = parse(kTask);
    json_t *parent = v;
    // Stops one key short of the end, so parent is the object that holds the key to remove.
    for (size_t i = 0; i + 1 < path.size(); ++i) parent = json_object_get(parent, path[i]);
    // A misspelt path in the table fails here; without this check the key would stay and the case
    // would not test what it names.
    ASSERT_EQ(json_object_del(parent, path.back()), 0);
    // A new record for each case, so no state from an earlier value can influence the result.
    JsonSchedTask task;
    EXPECT_FALSE(task.SetJson(v)) << path.back();
    json_decref(v);
  }
  // Another kind under a key counts as missing.
  json_t *v = parse(kTask);
  // The key is present but holds a number where text is required. json_object_set_new replaces the
  // old member and takes over the new integer.
  json_object_set_new(json_object_get(v, "trigger"), "userdef", json_integer(1));
  JsonSchedTask task;
  EXPECT_FALSE(task.SetJson(v));
  json_decref(v);
}

// Flags read as JSON booleans and as integers; integers only within their
// field.
TEST(SchedTask, MembersReadAsTheirSettingsTypes) {
  struct Row {
    std::vector<const char *> path;
    const char *value;
    bool usable;
  };
  // Each row swaps one member of the complete task. Flags accept booleans and integers, a plain
  // number such as date_type refuses a boolean, and 2147483648 is one past the largest i32.
  const Row rows[] = {
      {{"trigger", "enabled"}, "true", true},
      {{"trigger", "do_not_run_on_battery"}, "false", true},
      {{"name", "use_default"}, "false", true},
      {{"action", "uscan_args", "readonly"}, "true", true},
      {{"action", "uscan_args", "shutdown_after_scan"}, "true", true},
      {{"action", "uscan_args", "shutdown_after_scan_locked"}, "false", true},
      {{"trigger", "enabled"}, "2", true},
      {{"trigger", "do_not_run_on_battery"}, "0", true},
      {{"trigger", "enabled"}, "\"yes\"", false},
      {{"trigger", "date_type"}, "true", false},
      {{"task_id"}, "4294967297", false},  // would read as 1 when cut to 32 bits
      {{"task_id"}, "-1", false},
      {{"trigger", "max_defer"}, "-5", false},
      {{"trigger", "day_of_week"}, "2147483648", false},
  };
  for (const Row &row : rows) {
    json_t *v = parse(kTask);
    json_t *parent = v;
    for (size_t i = 0; i + 1 < row.path.size(); ++i) parent = json_object_get(parent, row.path[i]);
    // JSON_DECODE_ANY lets the bare scalars of the table parse, since jansson otherwise accepts
    // only an array or object at the top. The parent takes over the new reference.
    json_object_set_new(parent, row.path.back(), json_loads(row.value, JSON_DECODE_ANY, nullptr));
    JsonSchedTask task;
    EXPECT_EQ(task.SetJson(v), row.usable) << row.path.back() << " = " << row.value;
    if (row.usable) {
      // Both true and the integer 2 must end up as exactly 1 in the record: a flag is normalised,
      // not copied.
      const bool on = strcmp(row.value, "true") == 0 || strcmp(row.value, "2") == 0;
      const std::string key = row.path.back();
      // The last branch stands for shutdown_after_scan_locked, the only other key among the usable
      // rows. A new usable row with a different key needs a branch of its own, or it would be
      // compared with the wrong field.
      const i32 read = key == "enabled"                      ? task.enabled
                       : key == "do_not_run_on_battery"      ? task.do_not_run_on_battery
                       : key == "use_default"                ? task.name.use_default
                       : key == "readonly"                   ? task.uscan_args.readonly
                       : key == "shutdown_after_scan"        ? task.uscan_args.shutdown_after_scan
                                                             : task.uscan_args.shutdown_after_scan_locked;
      EXPECT_EQ(read, on ? 1 : 0) << key;
    }
    json_decref(v);
  }
}

// Refilling keeps the strings valid (ASan would see a read of freed memory)
// and leaks no reference.
TEST(SchedTask, RefillingKeepsStringsValid) {
  JsonUscanArgs args;
  json_t *first = parse(R"({"readonly": 0, "profile": "p1", "targets": ["/t1"],
      "excludes": ["/x1", "/y1"], "log_user": "u1", "shutdown_after_scan": 0,
      "shutdown_after_scan_locked": 0, "sscan_priority": 0})");
  ASSERT_TRUE(args.SetJson(first));
  // From here the record holds the only reference, which is what makes the next call a real check:
  // releasing before referencing would free the value being read.
  json_decref(first);
  ASSERT_TRUE(args.SetJson(args.Json()));  // the value it already holds
  EXPECT_STREQ(args.profile, "p1");
  EXPECT_EQ(tree_texts(args.excludes), (std::vector<std::string>{"/x1", "/y1"}));

  json_t *second = parse(R"({"readonly": 1, "profile": "p2", "targets": [],
      "excludes": ["/z2"], "log_user": "u2", "shutdown_after_scan": 1,
      "shutdown_after_scan_locked": 0, "sscan_priority": 0})");
  ASSERT_TRUE(args.SetJson(second));
  json_decref(second);
  // The first value is gone after the second SetJson, so a pointer left over from it would show up
  // here or in the tree check below.
  EXPECT_STREQ(args.profile, "p2");
  EXPECT_EQ(args.targets.count, 0u);
  // An empty array has no items to point at, but the record still holds the array itself.
  EXPECT_NE(args.targets.value, nullptr);
  // Only the new exclude is present: the tree is replaced on each fill, not added to.
  EXPECT_EQ(tree_texts(args.excludes), (std::vector<std::string>{"/z2"}));

  JsonSchedTask task;
  json_t *v = parse(kTask);
  ASSERT_TRUE(task.SetJson(v));
  json_decref(v);
  ASSERT_TRUE(task.SetJson(task.Json()));
  EXPECT_STREQ(task.name.user_text, "Nightly");
  EXPECT_STREQ(task.uscan_args.profile, "@Smart scan");
  // The test gave up its reference above, so one is left, the record's. A count of 2 would mean
  // that refilling with the held value leaked a reference.
  EXPECT_EQ(task.Json()->refcount, 1u);
}

TEST(SchedTask, ScanArgumentsFromValuesBuildTheirJson) {
  const char *targets[] = {"/srv", "/home"};
  const char *excludes[] = {"/srv/tmp", "/home/cache", "/a"};
  // The counts 2 and 3 must match the arrays above, as the constructor has no other way to know
  // their length.
  JsonUscanArgs args(1, "@In-depth scan", targets, 2, excludes, 3, "admin", 1, 0);
  ASSERT_TRUE(args.Usable());
  char *text = json_dumps(args.Json(), JSON_COMPACT | JSON_SORT_KEYS);
  // The JSON lists keep the caller's order, so "/a" stays last here although the exclude tree
  // sorts by text. sscan_priority has no parameter and is written as 0.
  EXPECT_STREQ(text,
               R"({"excludes":["/srv/tmp","/home/cache","/a"],"log_user":"admin",)"
               R"("profile":"@In-depth scan","readonly":1,"shutdown_after_scan":1,)"
               R"("shutdown_after_scan_locked":0,"sscan_priority":0,"targets":["/srv","/home"]})");
  free(text);
  EXPECT_EQ(array_texts(args.targets), (std::vector<std::string>{"/srv", "/home"}));
  EXPECT_EQ(args.sscan_priority, 0);

  // The null profile is the sole cause of the refusal: with counts of 0 both lists are valid empty
  // arrays.
  JsonUscanArgs missing(0, nullptr, targets, 0, excludes, 0, "admin", 0, 0);
  EXPECT_FALSE(missing.Usable());
}

TEST(JsonRecords, ActionAfterScanKeepsWholeTimes) {
  json_t *v = parse(R"({"count_down_started": {"tv_sec": 8589934593, "tv_nsec": 999999999},
      "can_save_session": 1, "user_inputs": {"action": 2, "locked": 1, "run": 0,
      "save_session": 1}})");
  ActionAfterScan state;
  ASSERT_TRUE(state.SetJson(v));
  // 8589934593 is 2^33 + 1, so reading it through 32 bits would give 1.
  EXPECT_EQ(state.count_down_started.tv_sec, 8589934593LL);
  EXPECT_EQ(state.count_down_started.tv_nsec, 999999999);
  EXPECT_EQ(state.can_save_session, 1);
  EXPECT_TRUE(state.user_inputs.Usable());
  EXPECT_EQ(state.user_inputs.action, 2);
  EXPECT_EQ(state.user_inputs.save_session, 1);
  // This also alters the object that state holds, but its integers were copied out and nothing
  // reads them again. For broken, the nested object no longer unpacks, and that failure has to
  // reach the outer record.
  json_object_del(json_object_get(v, "user_inputs"), "run");
  ActionAfterScan broken;
  EXPECT_FALSE(broken.SetJson(v));
  json_decref(v);
}

TEST(JsonRecords, StringArrayHoldsItsArray) {
  json_t *empty = json_array();
  {
    JsonStringArray a(empty);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.items, nullptr);
    // One reference belongs to this test and one to the array record.
    EXPECT_EQ(empty->refcount, 2u);
    // Passes the held value itself: the count goes to 3 and back to 2, never through zero.
    a.Refill(a.value);
    EXPECT_EQ(empty->refcount, 2u);
  }
  EXPECT_EQ(empty->refcount, 1u);
  json_decref(empty);
  // No array at all behaves like an empty one.
  JsonStringArray none(nullptr);
  EXPECT_EQ(none.count, 0u);
}

}  // namespace
