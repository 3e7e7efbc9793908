// The update run's outcomes as a table over a scripted engine update: what
// each tells the status record, the scheduler, the collector, the security
// status and the update clients, the update lock held elsewhere, and the
// module reload forced, unchanged and failing.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/logs/config_observers.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/scan/settings_snapshot.h"
#include "daemon/stats/security_status.h"
#include "daemon/stats/status_record.h"
#include "daemon/tasks/module_reload.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/tasks/scheduler_testutil.h"
#include "daemon/update/update_lock.h"
#include "daemon/update/update_progress.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_operations.h"
#include "engine/host/product_engine_testutil.h"
#include "ipc/config_rpc.h"
#include "platform/install_paths.h"
#include "platform/lasterr.h"
#include "platform/qor_file_testutil.h"

namespace {

using file_test::TempDir;

// Tests the update run and the reload with engine and client calls replaced by fakes, which take
// their answers from one global script and note there what they saw. A test sets the answers,
// calls update_av_modules or module_reload, then compares the script, the status record, the
// collector's file and the scheduler's task with what it expects. The settings must be written
// before the snapshot, the collector and the scheduler are set up from them. TearDown undoes the
// set-up, and one test calls both by hand to begin each row anew.
struct Progress {
  u32 phase;
  u32 value1;
  u64 value3;
  u32 result;
  u32 tag;
  bool operator==(const Progress &o) const {
    return phase == o.phase && value1 == o.value1 && value3 == o.value3 && result == o.result &&
           tag == o.tag;
  }
};

// What the fakes answer and what they saw.
struct Script {
  int update_returns = 0;
  u32 update_error = 0;
  int update_calls = 0;
  // Stays -1 until the fake update is called, so a call that passed 0 can be told from no call.
  int clear_files_seen = -1;
  int files_changed = 0;
  int load_returns = 0;
  int loads = 0;
  int publishes = 0;
  u32 status_answer = 0;
  int rescans = 0;
  std::vector<Progress> progress;
};
Script script;

// Listed in the field order of ModuleUpdateOps. The lambdas capture nothing, as plain function
// pointers require, and so share the global script.
const ModuleUpdateOps kFakes = {
    [](_t_zorvs_scanner_ *, int clear_files) {
      ++script.update_calls;
      script.clear_files_seen = clear_files;
      // Set on success as well: the run reads the last error whatever the update returns, and one
      // left by an earlier call would decide the outcome.
      qor_lasterr_set(QOR_KIND_OWN, static_cast<int>(script.update_error));
      return script.update_returns;
    },
    [](_t_zorvs_scanner_ *) { return script.files_changed; },
    [](_t_zorvs_scanner_ *) {
      ++script.loads;
      // module_reload puts the last error into its event, so a failing load has to leave one.
      if (script.load_returns < 0) qor_lasterr_set(QOR_KIND_OWN, 2);
      return script.load_returns;
    },
    [] { return ++script.publishes; },
    [](_t_zorvs_scanner_ *) { return script.status_answer; },
    [](_t_zorvs_scanner_ *) {
      ++script.rescans;
      return 0u;
    },
    [](u32 phase, u32 value1, u32, u64 value3, u32 result, buffer *text, u32 tag) {
      BufferFree(text);
      script.progress.push_back({phase, value1, value3, result, tag});
    },
};

// The collector's settings, and a scheduler whose one task waits for
// "modules updated" with an action that runs nothing.
void write_settings(const std::string &collector_path) {
  sched_test::TaskSpec spec;
  spec.id = 4;
  spec.date_type = SCHED_DATE_EVENT;
  spec.event_type = SCHED_EVENT_MODULES_UPDATED;
  spec.action_type = 9;
  json_t *tasks = json_array();
  json_array_append_new(tasks, sched_test::task_json(spec));
  json_t *error = rpc_api_screen_values_set(
      json_pack("{s:{s:b, s:s}, s:o}", "daemon.settings.scom", "enabled", 1, "path",
                collector_path.c_str(), SCHEDULER_SETTINGS_PATH, sched_test::settings_json(tasks)),
      0);
  EXPECT_EQ(error, nullptr);
  json_decref(error);
}

class ModuleUpdate : public testing::Test {
 protected:
  void SetUp() override {
    script = Script{};
    // Saved before the fakes go in, and before the possible skip below, because TearDown puts
    // saved_ back even when the test is skipped.
    saved_ = module_update_ops();
    module_update_ops_set(kFakes);
    module_update_lock_path_set(LockPath().c_str());
    if (!settings_.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    // Comes before the snapshot, the collector and the scheduler, which take their settings from
    // what is written here.
    write_settings(dir_ / "collector.txt");
    cecfg_snapshot_build();
    ce_scom_attach();
    status_init_at((dir_ / "status.dat").c_str(), 0, nullptr);
    scheduler_reload();
    ug_zorvs_scanner = &engine_;
  }
  void TearDown() override {
    // Cleared first, so the global no longer points at the fixture's engine while the rest is
    // taken down.
    ug_zorvs_scanner = nullptr;
    scheduler_shutdown();
    ce_scom_release();
    cecfg_snapshot_teardown();
    settings_.Close();
    module_update_lock_path_set(nullptr);
    module_update_ops_set(saved_);
  }
  std::string LockPath() const { return dir_ / "update.lock"; }
  // The collector's status words written since the last call.
  std::string CollectorStatus() {
    const std::string path = dir_ / "collector.txt";
    if (!file_test::exists(path)) return "";
    const std::string lines = file_test::read_file(path);
    // Removing the file makes the next call see only what was written after this one.
    unlink(path.c_str());
    const size_t at = lines.find("status=");
    if (at == std::string::npos) return lines;
    // "status=" is 7 characters long, so the word starts at at + 7 and ends before the next comma
    // or semicolon. Without either, the length runs past the end and substr stops at the end of
    // the text.
    return lines.substr(at + 7, lines.find_first_of(",;", at) - at - 7);
  }
  // Whether the scheduler's task on "modules updated" ran at the next check.
  bool EventTaskRan() {
    // Static, so it goes on rising across calls and rows. Each check gets a second of its own, and
    // last_run equal to it means that the task ran in this very check.
    static i64 now = time(nullptr);
    Scheduler *scheduler = scheduler_get_current();
    scheduler->Check(++now);
    const bool ran = scheduler->Entry(0).last_run.load() == now;
    scheduler->Unref();
    return ran;
  }
  // Takes the lock only to give it back; a null result means that someone still holds it.
  bool LockFree() {
    update_lock *lock = update_lock_acquire(LockPath().c_str());
    update_lock_release(lock);
    return lock != nullptr;
  }

  TempDir dir_;
  confeng_test::ModuleSettings settings_;
  ModuleUpdateOps saved_{};
  _t_zorvs_scanner_ engine_;
};

TEST_F(ModuleUpdate, EachOutcomeTellsItsRecordsAndClients) {
  // The phases are 0 started, 1 finished, 2 failed and 5 stopped. A cancelled run has the result
  // 0x8000 | 0x7000 = 0xF000; its last message carries the masked 0x7000, the engine's time 555
  // and the whole 0xF000. The plain failure carries 0xA005 unmasked in both places.
  struct Case {
    const char *name;
    int update_returns;
    u32 update_error;
    int outcome;
    bool update_time_set;  // a first update time is set also when nothing was newer
    u32 failed_attempts;
    bool scheduler_event;
    const char *collector;
    u32 security_updates;
    std::vector<Progress> progress;
  } cases[] = {
      {"new modules", 0, 0, 0, true, 0, true, "updated", 1, {{0, 0, 0, 0, 3}, {1, 0, 0, 0, 3}}},
      {"nothing newer", -1, kUpdateNothingNewer, 0, true, 0, false, "actual", 0,
       {{0, 0, 0, 0, 3}, {1, kUpdateNothingNewer, 0, kUpdateNothingNewer, 3}}},
      {"failure", -1, 0x8000 | 0x2005, 1, false, 1, false, "update_failed", 0,
       {{0, 0, 0, 0, 3}, {2, 0xA005, 0, 0xA005, 3}}},
      {"cancelled", -1, 0x8000 | kUpdateCancelled, 1, false, 1, false, "rollback", 0,
       {{0, 0, 0, 0, 3}, {5, kUpdateCancelled, 555, 0xF000, 3}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new script, a reloaded scheduler and its settings written again, so the
    // counts of one row do not reach the next.
    TearDown();
    SetUp();
    script.update_returns = c.update_returns;
    script.update_error = c.update_error;
    engine_.last_update_time = 555;  // a stopped run reports the engine's last update
    // The count is compared as a difference, because it may already have risen in earlier rows or
    // tests.
    const u32 security_before = security_status_update_count();
    // The tag 3 must come back in each progress message of the row.
    EXPECT_EQ(update_av_modules(0, 3, 1, 0), c.outcome);
    EXPECT_EQ(script.update_calls, 1);
    EXPECT_EQ(script.clear_files_seen, 1);
    EXPECT_EQ(update_last_result(), c.update_error);
    const status_record record = status_snapshot();
    EXPECT_EQ(record.last_update_time != 0, c.update_time_set);
    EXPECT_EQ(record.failed_update_count, c.failed_attempts);
    EXPECT_EQ(EventTaskRan(), c.scheduler_event);
    EXPECT_EQ(CollectorStatus(), c.collector);
    EXPECT_EQ(security_status_update_count() - security_before, c.security_updates);
    EXPECT_EQ(script.progress, c.progress);
    EXPECT_TRUE(LockFree());
  }
}

// The script's zero answers make each of these runs one with new modules, so only the request and
// the changed files decide on a load.
TEST_F(ModuleUpdate, ReloadsAfterNewModulesOnlyWhenAsked) {
  EXPECT_EQ(update_av_modules(0, 0, 0, 0), 0);
  EXPECT_EQ(script.loads, 0);
  EXPECT_EQ(update_av_modules(1, 0, 0, 0), 0);
  EXPECT_EQ(script.loads, 0) << "unchanged module files are not reloaded";
  script.files_changed = 1;
  EXPECT_EQ(update_av_modules(1, 0, 0, 0), 0);
  EXPECT_EQ(script.loads, 1);
}

TEST_F(ModuleUpdate, NewModulesRescanTheQuarantineWhenTheSettingsAsk) {
  EXPECT_EQ(update_av_modules(0, 0, 0, 0), 0);
  EXPECT_EQ(script.rescans, 0);
  // Changed while the daemon's parts are up: the run refreshes its own view of the configuration
  // and so sees the new value.
  json_t *error = rpc_api_screen_values_set(
      json_pack("{s:b}", "daemon.settings.global_scanner.after_update_scan_quarantine", 1), 0);
  EXPECT_EQ(error, nullptr);
  json_decref(error);
  EXPECT_EQ(update_av_modules(0, 0, 0, 0), 0);
  EXPECT_EQ(script.rescans, 1);
  // With the setting still on, a run that finds nothing newer must not rescan, so the count stays
  // at 1.
  script.update_returns = -1;
  script.update_error = kUpdateNothingNewer;
  EXPECT_EQ(update_av_modules(0, 0, 0, 0), 0);
  EXPECT_EQ(script.rescans, 1);
}

// The fake update does not touch last_update_time, so the change from 1234 to 0 comes from the
// clearing step alone.
TEST_F(ModuleUpdate, ClearingTheStateLiftsTheThrottle) {
  engine_.last_update_time = 1234;
  EXPECT_EQ(update_av_modules(0, 0, 0, 0), 0);
  EXPECT_EQ(engine_.last_update_time, 1234u);
  EXPECT_EQ(update_av_modules(0, 0, 0, 1), 0);
  EXPECT_EQ(engine_.last_update_time, 0u);
}

TEST_F(ModuleUpdate, ALockHeldByAnotherProcessFailsWithoutTheEngine) {
  // The pipe carries one byte from the child once it has tried the lock, so the parent does not
  // start its run too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    update_lock *lock = update_lock_acquire(LockPath().c_str());
    const char byte = lock ? '1' : '0';
    // The child leaves through _exit, so it does not run the test framework or the fixture's
    // clean-up a second time.
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    // Keeps the process alive, and the lock with it, until the parent kills it.
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  EXPECT_EQ(update_av_modules(0, 7, 0, 0), 1);
  EXPECT_EQ(script.update_calls, 0);
  // A busy lock counts as a failed attempt although the engine was not called.
  EXPECT_EQ(status_snapshot().failed_update_count, 1u);
  EXPECT_EQ(CollectorStatus(), "update_failed");
  EXPECT_EQ(script.progress,
            (std::vector<Progress>{{0, 0, 0, 0, 7}, {2, kUpdateLockBusy, 0, kUpdateLockBusy, 7}}));
  kill(holder, SIGKILL);
  // Waits until the holder is really gone; only then can the lock be expected to be free.
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(LockFree());
}

TEST_F(ModuleUpdate, WithoutAnEngineNothingRuns) {
  ug_zorvs_scanner = nullptr;
  EXPECT_EQ(update_av_modules(1, 0, 0, 0), 0);
  module_reload(true);
  EXPECT_EQ(script.update_calls, 0);
  EXPECT_EQ(script.loads, 0);
  // The run returns before its first message, so clients are not told even of a start.
  EXPECT_TRUE(script.progress.empty());
}

TEST_F(ModuleUpdate, ReloadForcedUnchangedAndFailing) {
  // An unchanged set without force leaves the collector's file empty, since the event belongs to a
  // load. A failed load reports "failure" and publishes no versions.
  struct Case {
    const char *name;
    bool force;
    int files_changed;
    int load_returns;
    int loads;
    int publishes;
    const char *collector;
  } cases[] = {
      {"forced", true, 0, 0, 1, 1, "ok"},
      {"files changed", false, 1, 0, 1, 1, "ok"},
      {"unchanged", false, 0, 0, 0, 0, ""},
      {"load fails", true, 0, -1, 1, 0, "failure"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new script is enough between these rows, because CollectorStatus removes what each row
    // wrote.
    script = Script{};
    script.files_changed = c.files_changed;
    script.load_returns = c.load_returns;
    module_reload(c.force);
    EXPECT_EQ(script.loads, c.loads);
    EXPECT_EQ(script.publishes, c.publishes);
    EXPECT_EQ(CollectorStatus(), c.collector);
  }
}

TEST_F(ModuleUpdate, ASoundEngineSwitchesTheCrashMarkerOff) {
  install_dirs dirs{};
  std::string etc = dir_.path();
  // Points into the buffer of etc, so the string has to stay alive and unchanged while the
  // directories are in use.
  dirs.slot[INSTALL_DIR_EETC] = etc.data();
  install_dirs *saved = ug_install_dirs;
  ug_install_dirs = &dirs;
  ASSERT_EQ(mkdir((dir_ / "info").c_str(), 0700), 0);
  const std::string marker = dir_ / "info/bp";
  // Only a marker of 1 together with a status answer of 0 turns into 0. The answer 7015 keeps the
  // 1, and a marker of 2 stays even when the engine is sound.
  struct Case {
    const char *before;
    u32 status_answer;
    const char *after;
  } cases[] = {{"1", 0, "0"}, {"1", 7015, "1"}, {"2", 0, "2"}, {"0", 0, "0"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.before) + " " + std::to_string(c.status_answer));
    file_test::write_file(marker, c.before);
    script.status_answer = c.status_answer;
    // No module file has changed, so nothing is loaded; the status query still follows, and it
    // alone switches the marker off.
    reload_av_modules();
    EXPECT_EQ(file_test::read_file(marker), c.after);
  }
  ug_install_dirs = saved;
}

// Our scanning module behind the engine's status query and quarantine
// rescan: after new modules the marker goes off and the quarantine is
// rescanned once.
TEST_F(ModuleUpdate, OurScanningModuleAnswersTheStatusQueryAndRescans) {
  _t_zorvs_scanner_ *engine = engine_test::load_product_engine(
      CONFENG_TEST_MODMAPDIR, CONFENG_TEST_MODULE_DIR, kEngineBitScanner);
  if (!engine) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
  // Only the status query and the rescan are the real operations; update, load and progress stay
  // scripted, so no real update runs.
  ModuleUpdateOps ops = kFakes;
  ops.status_query = saved_.status_query;
  ops.rescan_quarantine = saved_.rescan_quarantine;
  module_update_ops_set(ops);
  ug_zorvs_scanner = engine;
  install_dirs dirs{};
  std::string etc = dir_.path();
  dirs.slot[INSTALL_DIR_EETC] = etc.data();
  install_dirs *saved_dirs = ug_install_dirs;
  ug_install_dirs = &dirs;
  ASSERT_EQ(mkdir((dir_ / "info").c_str(), 0700), 0);
  file_test::write_file(dir_ / "info/bp", "1");
  json_t *error = rpc_api_screen_values_set(
      json_pack("{s:b}", "daemon.settings.global_scanner.after_update_scan_quarantine", 1), 0);
  EXPECT_EQ(error, nullptr);
  json_decref(error);
  u64 before = 0, after = 0;
  // The value is read before and after the run and compared as a difference of one, so its
  // starting point does not matter.
  ASSERT_EQ(engine_scanner_call(engine, engine_op_13004, static_cast<void *>(&before)), 0u);

  // The reload is requested because the status query that clears the marker is made in
  // module_reload; the rescan comes from the setting written above.
  EXPECT_EQ(update_av_modules(1, 0, 0, 0), 0);
  ASSERT_EQ(engine_scanner_call(engine, engine_op_13004, static_cast<void *>(&after)), 0u);
  EXPECT_EQ(after, before + 1);
  EXPECT_EQ(file_test::read_file(dir_ / "info/bp"), "0");

  ug_install_dirs = saved_dirs;
  // Cleared before the engine is destroyed, so the global does not point at a destroyed engine.
  ug_zorvs_scanner = nullptr;
  engine_instance_destroy(engine);
}

}  // namespace
