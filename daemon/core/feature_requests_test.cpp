// The restore of the default update tasks over the in-memory configuration
// engine: which tasks are replaced, appended or left, read back through the
// configuration RPC.
#include "daemon/core/feature_requests.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "daemon/config/testing/fake_engine.h"
#include "ipc/config_rpc.h"

namespace {

// Each case loads a current and a default task tree into the fake engine, calls
// restore_update_tasks and compares its result and the list left behind with expected text. The
// engine is filled before rpc_daemon_create, and rpc_api_destroy closes each case, so no case
// works on the tasks of the one before. The path must name the same nesting that tree_with_tasks
// builds.
constexpr char kTasksPath[] = "daemon.settings.scheduler.settings.tasks";

// A tree holding tasks (JSON text) at the task list's path.
json_t *tree_with_tasks(const char *tasks) {
  json_t *list = json_loads(tasks, 0, nullptr);
  EXPECT_NE(list, nullptr) << tasks;
  // The "o" format passes list's reference into the tree, so list is not released here.
  return json_pack("{s:{s:{s:{s:{s:o}}}}}", "daemon", "settings", "scheduler", "settings", "tasks",
                   list);
}

std::string current_tasks() {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", kTasksPath), 0);
  char *text = json_dumps(json_object_get(values, kTasksPath), JSON_COMPACT | JSON_ENCODE_ANY);
  std::string out = text ? text : "<none>";
  free(text);
  json_decref(values);
  return out;
}

TEST(RestoreUpdateTasks, ReplacesNamesakesOfDefaultUpdateTasksAndAppendsTheRest) {
  // In the first case default 1 takes the second slot although the current task 1 has action type
  // 1: only the default's type must be 2. Default 2 is of type 1 and is skipped; default 3 has no
  // namesake and goes behind task 7.
  const struct {
    const char *what;
    const char *defaults;
    const char *current;  // none: the path holds no list
    int result;
    const char *after;
  } cases[] = {
      {"replaced in place, appended at the end, others kept in order",
       R"([{"task_id":1,"action":{"action_type":2},"n":"d1"},
           {"task_id":2,"action":{"action_type":1},"n":"d2"},
           {"task_id":3,"action":{"action_type":2},"n":"d3"}])",
       R"([{"task_id":5,"action":{"action_type":1},"n":"c5"},
           {"task_id":1,"action":{"action_type":1},"n":"c1"},
           {"task_id":7,"n":"c7"}])",
       0,
       R"([{"task_id":5,"action":{"action_type":1},"n":"c5"},)"
       R"({"task_id":1,"action":{"action_type":2},"n":"d1"},{"task_id":7,"n":"c7"},)"
       R"({"task_id":3,"action":{"action_type":2},"n":"d3"}])"},
      {"only the first namesake is replaced",
       R"([{"task_id":1,"action":{"action_type":2},"n":"d1"}])",
       R"([{"task_id":1,"n":"a"},{"task_id":1,"n":"b"}])", 0,
       R"([{"task_id":1,"action":{"action_type":2},"n":"d1"},{"task_id":1,"n":"b"}])"},
      {"tasks without integer ids or action types are neither matched nor appended",
       R"([{"action":{"action_type":2},"n":"no id"},
           {"task_id":"4","action":{"action_type":2},"n":"text id"},
           {"task_id":4,"action":{"action_type":"2"},"n":"text action"},
           {"task_id":4,"n":"no action"},
           {"task_id":1,"action":{"action_type":2},"n":"d1"}])",
       R"([{"task_id":"1","n":"text id"},{"n":"no id"}])", 0,
       R"([{"task_id":"1","n":"text id"},{"n":"no id"},)"
       R"({"task_id":1,"action":{"action_type":2},"n":"d1"}])"},
      {"no current list", R"([{"task_id":1,"action":{"action_type":2}}])", nullptr, 1, "<none>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_engine::Reset(c.current ? tree_with_tasks(c.current) : json_object());
    fake_engine::SetDefaults(tree_with_tasks(c.defaults));
    rpc_daemon_create("TROV", nullptr, nullptr);
    EXPECT_EQ(restore_update_tasks(), c.result);
    json_t *expected = json_loads(c.after, JSON_DECODE_ANY, nullptr);
    char *text = expected ? json_dumps(expected, JSON_COMPACT) : nullptr;
    EXPECT_EQ(current_tasks(), text ? text : c.after);
    free(text);
    json_decref(expected);
    rpc_api_destroy();
  }
}

}  // namespace
