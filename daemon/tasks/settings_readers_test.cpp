// The settings readers that end the process on a value they cannot use,
// over our configuration-engine module: each member under a reader's path
// is removed or given values of every kind and edge, written as a program
// writes settings; whatever the settings check lets be stored, the reader
// reads in a child process that must not be ended by it. The daemon's
// run-time state is among them, read back by the daemon as it goes. (The
// general settings' reader is left out: it creates the account it names.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/guests/sva_link.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/onaccess/fac_observers.h"
#include "daemon/protect/web/plugin_manager.h"
#include "daemon/services/config_observers.h"
#include "daemon/tasks/action_after_scan.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/tasks/scheduler_testutil.h"
#include "daemon/update/update_settings.h"
#include "ipc/run_loop.h"
#include "platform/install_paths.h"
#include "platform/install_testutil.h"
#include "scache/apply.h"
#include "scache/program.h"

namespace {

struct Reader {
  const char *name;
  const char *path;
  std::function<void()> read;
  // Flags set true before the edits, so the reader reads what it reads
  // once its feature is switched on.
  std::vector<const char *> switches = {};
};

json_t *engine_value(const std::string &path) {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", path.c_str()), 0);
  json_t *value = json_incref(json_object_get(values, path.c_str()));
  json_decref(values);
  return value;
}

// Writes value (taken over) at path -> whether the engine stored it.
bool stored(const std::string &path, json_t *value) {
  json_t *error = rpc_api_screen_values_set(json_pack("{s:o}", path.c_str(), value), 0);
  json_decref(error);
  return error == nullptr;
}

const Reader kReaders[] = {
    {"scheduler", "daemon.settings.scheduler.settings",
     [] {
       json_t *settings = engine_value("daemon.settings.scheduler.settings");
       new Scheduler(settings, sched_test::recording_callbacks(), sched_test::fake_clock);
     }},
    {"system log", "daemon.settings.syslog", [] { ce_syslog_attach(); }},
    {"guest link", "plugins.sva", [] { new CESva("plugins.sva"); }},
    {"update", "daemon.settings.update", [] { new CEUpdate("daemon.settings.update"); }},
    {"disk logs", "daemon.settings.disklogs",
     [] {
       ce_runtime_attach_nowatch();
       ce_disklogs_attach();
       disklogs_max_last();
       disklogs_maintain_at(0);
     }},
    {"web protection", "plugins.proxy",
     [] {
       new PluginManager::CEUint32("plugins.proxy.verbose");
       for (const char *flag : {"plugins.proxy.enabled", "plugins.proxy.protoscan.http.enable",
                                "plugins.proxy.protoscan.common.web_protection_enabled",
                                "plugins.proxy.url_allow_only_white_list"})
         new PluginManager::CEBoolean(flag);
     }},
    {"on-access agent", "plugins.fac",
     [] {
       ce_runtime_attach_nowatch();
       fac_observer_create(0);
       fac_agent_type_from_settings();
       fac_protection_active();
     },
     {"runtime.settings.features.onaccess.enabled", "plugins.fac.settings.enabled"}},
    {"run-time state", "runtime.settings",
     [] {
       run_loop_get(1);
       ce_runtime_attach_nowatch();
       runtime_settings_get_bool("features.onaccess.enabled", false);
       action_after_scan_init();
       action_after_last_scan_event(ACTION_AFTER_SCAN_LAST_INTERRUPTED);
       action_after_scan_free();
     }},
    {"scan-cache plug-in", "plugins.scache",
     [] {
       json_t *result = rpc_api_screen_values_get(json_pack("[s]", "plugins.scache"), 0);
       if (!scache_settings_usable(scache_settings_from_result(result))) _exit(78);
     }},
};

// Values of every kind and the edges of the widths the readers hold.
std::vector<json_t *> replacements() {
  return {json_string("x"),    json_string(""),       json_integer(-1),
          json_integer(0),     json_integer(INT32_MAX), json_integer(json_int_t{1} << 31),
          json_integer(json_int_t{1} << 32), json_integer(INT64_MIN), json_true(),
          json_false(),        json_array(),          json_object(),
          json_real(1.5),      json_null()};
}

// Every (written path, value) that removes or replaces a member below path
// in its current tree, path's own removal included.
void edits(const std::string &path, json_t *value,
           std::vector<std::pair<std::string, json_t *>> *out) {
  const size_t dot = path.rfind('.');
  json_t *parent = engine_value(path.substr(0, dot));
  json_object_del(parent, path.substr(dot + 1).c_str());
  out->emplace_back(path.substr(0, dot), parent);
  for (json_t *replacement : replacements()) out->emplace_back(path, replacement);
  const char *key;
  json_t *member;
  json_object_foreach(value, key, member) edits(path + "." + key, member, out);
}

class SettingsReaders : public sched_test::SchedulerTest {
 protected:
  void SetUp() override {
    sched_test::SchedulerTest::SetUp();
    if (IsSkipped()) return;
    // The disk logs are created in the data folder of a private root.
    const std::string &root = install_root_.root();
    ASSERT_NE(install_dirs_get(1, root.c_str()), nullptr);
    const std::string data = disklog_data_dir();
    ASSERT_EQ(data.compare(0, root.size(), root), 0) << "another suite chose the install root";
    std::filesystem::create_directories(data);
  }
  install_test::InstallRoot install_root_;
};

TEST_F(SettingsReaders, WhatTheCheckStoresNeverEndsAReader) {
  for (const Reader &reader : kReaders) {
    for (const char *flag : reader.switches) ASSERT_TRUE(stored(flag, json_true())) << flag;
    json_t *original = engine_value(reader.path);
    ASSERT_NE(original, nullptr) << reader.path;
    std::vector<std::pair<std::string, json_t *>> candidates;
    edits(reader.path, original, &candidates);
    size_t accepted = 0;
    for (auto &[path, value] : candidates) {
      char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
      const std::string shown = path + " = " + (text ? text : "?");
      free(text);
      json_t *before = engine_value(path);
      if (!stored(path, value)) {
        json_decref(before);
        continue;
      }
      accepted++;
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        reader.read();
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << reader.name << " ended on " << shown << ": status " << status;
      ASSERT_TRUE(stored(path, before)) << shown;
    }
    // Values of the defaults' own kinds are stored, so the readers ran.
    EXPECT_GT(accepted, 0u) << reader.name;
    json_decref(original);
  }
}

}  // namespace
