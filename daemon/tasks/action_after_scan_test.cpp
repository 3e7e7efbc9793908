// The action after the last scan over our configuration engine, an
// injected monotonic clock and a recording power runner: the count-down,
// the tick's halt at 62 seconds or at once on "run", the withdrawal of an
// interrupted choice, and what a restart leaves.
#include "daemon/tasks/action_after_scan.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/core/power_requests.h"
#include "daemon/scan/scan_session.h"
#include "ipc/config_rpc.h"
#include "ipc/run_loop.h"
#include "platform/qor_sync.h"

namespace {

// Runs the count-down against a clock the test moves by hand and a power runner that only records,
// so nothing waits and the machine is not halted. A test writes the user's choice through the
// configuration calls, reports the end of the last session, moves the clock and calls the tick
// itself. Outcomes are read from the stored settings, the timer's state and the recorded commands.
// The fixture leaves starting the unit to each test through Init, because some tests must store
// settings before the unit sees them.
constexpr const char *kPath = "runtime.settings.action_after_last_scan";

// Starts away from zero, so a recorded start cannot be mistaken for a withdrawn count-down, which
// reads as 0 s and 0 ns.
timespec g_now = {1000, 0};
timespec fake_clock() { return g_now; }

std::vector<std::string> g_started;
// Keeps the program's path alone; the other arguments are dropped and no process is started.
int record_start(const char *const *argv) {
  g_started.emplace_back(argv[0]);
  return 0;
}

// The "o" of json_pack takes over the caller's reference, so value must be a new object that the
// caller does not release. A failed assertion here leaves only this helper, and the test goes on.
void set_value(const std::string &path, json_t *value) {
  json_t *error = rpc_api_screen_values_set(json_pack("{s:o}", path.c_str(), value), 0);
  ASSERT_EQ(error, nullptr);
}

// Writes all four inputs at once, so leaving out locked or run also sets an earlier 1 back to 0.
void choose(int action, int locked = 0, int run = 0) {
  set_value(std::string(kPath) + ".user_inputs",
            json_pack("{s:i, s:i, s:i, s:i}", "action", action, "locked", locked, "run", run,
                      "save_session", 0));
}

// Returns a new reference that the caller releases. The extra json_incref is needed because
// json_object_get only borrows, and releasing the outer object would free the record with it.
json_t *state() {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", kPath), 0);
  json_t *value = json_incref(json_object_get(values, kPath));
  json_decref(values);
  return value;
}

// The recorded count-down start as seconds and nanoseconds.
std::pair<long long, long long> countdown() {
  json_t *value = state();
  // If the record is missing, json_unpack leaves these at -1, so an absent record does not pass
  // for a reset one.
  json_int_t sec = -1, nsec = -1;
  json_unpack(value, "{s:{s:I, s:I}}", "count_down_started", "tv_sec", &sec, "tv_nsec", &nsec);
  json_decref(value);
  return {sec, nsec};
}

int chosen_action() {
  json_t *value = state();
  int action = -1;
  json_unpack(value, "{s:{s:i}}", "user_inputs", "action", &action);
  json_decref(value);
  return action;
}

// Sets the clock to start plus the offset, then ticks once. From 5000.25 s an offset of 61.9 gives
// 5061 s and 1150000000 ns, carried to 5062.15 s. start may be g_now itself, since both new fields
// are computed before the assignment.
void tick_at(double seconds_after_start, const timespec &start) {
  const long long ns = static_cast<long long>(seconds_after_start * 1e9);
  g_now = {start.tv_sec + static_cast<time_t>(ns / 1000000000), start.tv_nsec + ns % 1000000000};
  // One carry is enough: both nanosecond parts are below 1000000000, so their sum stays below two
  // seconds.
  if (g_now.tv_nsec >= 1000000000) {
    g_now.tv_sec += 1;
    g_now.tv_nsec -= 1000000000;
  }
  action_after_scan_tick(nullptr, nullptr);
}

class ActionAfterScan : public testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp before the runner and clock are replaced, yet TearDown still runs.
    if (!settings_.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    run_loop_get(1);
    g_now = {1000, 0};
    g_started.clear();
    previous_runner_ = power_set_command_runner(record_start);
    action_after_scan_clock_set(fake_clock);
  }
  void Init() {
    action_after_scan_init();
    initialised_ = true;
  }
  void TearDown() override {
    // The unit goes first, while the fake clock and the recording runner are still in place.
    if (initialised_) action_after_scan_free();
    // After a skip previous_runner_ is still null and must not be installed as the runner.
    if (!settings_.IsOpen()) return;
    action_after_scan_clock_set(nullptr);
    power_set_command_runner(previous_runner_);
  }

  confeng_test::ModuleSettings settings_;
  power_command_runner previous_runner_ = nullptr;
  // A test that frees the unit itself clears this, so TearDown does not free it a second time.
  bool initialised_ = false;
};

TEST_F(ActionAfterScan, ANormalLastEndCountsDownAndHaltsOnceAfter62Seconds) {
  Init();
  EXPECT_FALSE(action_after_scan_ticking());
  choose(ACTION_AFTER_SCAN_HALT);
  // The quarter second shows that nanoseconds are recorded too, and makes the tick at 61.9 carry
  // into the next second.
  g_now = {5000, 250000000};
  const timespec start = g_now;
  action_after_last_scan_event(ACTION_AFTER_SCAN_LAST_ENDED);
  EXPECT_EQ(countdown(), std::make_pair(5000LL, 250000000LL));
  EXPECT_TRUE(action_after_scan_ticking());
  // The limit itself is not enough: at exactly 62.0 s the timer must still run, and the halt comes
  // only once more than 62 s have passed.
  for (double at : {1.0, 30.0, 61.9, 62.0}) {
    tick_at(at, start);
    EXPECT_TRUE(g_started.empty()) << at;
    EXPECT_TRUE(action_after_scan_ticking()) << at;
  }
  tick_at(62.001, start);
  EXPECT_EQ(g_started, std::vector<std::string>{"/sbin/halt"});
  EXPECT_FALSE(action_after_scan_ticking());
  EXPECT_EQ(chosen_action(), ACTION_AFTER_SCAN_HALT) << "the settings stay as they are";
}

TEST_F(ActionAfterScan, RunHaltsAtTheNextTickAndActionZeroStopsTheTick) {
  // Both rows start from a running count-down and tick after one second, far below 62, so a halt
  // can only come from run. With action 0 the same run must halt nothing.
  struct Case {
    const char *name;
    int action;
    int run;
    int halts;
  } cases[] = {{"run with halt", 1, 1, 1}, {"run without action", 0, 1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_started.clear();
    Init();
    choose(ACTION_AFTER_SCAN_HALT);
    action_after_last_scan_event(ACTION_AFTER_SCAN_LAST_ENDED);
    ASSERT_TRUE(action_after_scan_ticking());
    choose(c.action, 0, c.run);
    tick_at(1.0, g_now);
    EXPECT_EQ(static_cast<int>(g_started.size()), c.halts);
    EXPECT_FALSE(action_after_scan_ticking());
    action_after_scan_free();
    initialised_ = false;
    // Written while the unit is freed; it clears the action and the run flag that the next row
    // would otherwise find stored.
    choose(0);
  }
}

TEST_F(ActionAfterScan, ChoosingNoActionWithdrawsTheCountDown) {
  Init();
  choose(ACTION_AFTER_SCAN_HALT);
  action_after_last_scan_event(ACTION_AFTER_SCAN_LAST_ENDED);
  ASSERT_TRUE(action_after_scan_ticking());
  choose(ACTION_AFTER_SCAN_NONE);
  EXPECT_FALSE(action_after_scan_ticking());
  EXPECT_EQ(countdown(), std::make_pair(0LL, 0LL));
  // 100 s is well past the limit, so an empty record shows that the count-down was withdrawn and
  // not merely not yet due.
  tick_at(100.0, g_now);
  EXPECT_TRUE(g_started.empty());
}

// A settings write reports its change under the configuration engine's
// lock; an end that held the unit's lock across its own write met it in
// the opposite order.
TEST_F(ActionAfterScan, EndsAndChoicesOnTwoThreadsBothFinish) {
  Init();
  std::atomic<bool> chosen{false};
  std::thread chooser([&chosen] {
    // Many rounds make the two threads meet inside a settings write. Locks taken in opposite
    // orders would show as a test that hangs, not as a failed expectation.
    for (int i = 0; i < 300; ++i) {
      choose(ACTION_AFTER_SCAN_HALT);
      choose(ACTION_AFTER_SCAN_NONE);
    }
    chosen = true;
  });
  while (!chosen) action_after_last_scan_event(ACTION_AFTER_SCAN_LAST_ENDED);
  chooser.join();
  // The chooser's last write was no action, and a normal end does not change the action, however
  // the threads interleaved.
  EXPECT_EQ(chosen_action(), ACTION_AFTER_SCAN_NONE);
}

TEST_F(ActionAfterScan, EndsThatStartNothing) {
  // Only the interrupted end of an unlocked choice changes the action, from 1 to 0. Action 2 is
  // kept although it starts nothing, and kind 5 is neither of the two known ends.
  struct Case {
    const char *name;
    int action;
    int locked;
    int kind;
    int action_after;
  } cases[] = {
      {"normal end, no action", 0, 0, ACTION_AFTER_SCAN_LAST_ENDED, 0},
      {"normal end, action 2", 2, 0, ACTION_AFTER_SCAN_LAST_ENDED, 2},
      {"interrupted, not locked", 1, 0, ACTION_AFTER_SCAN_LAST_INTERRUPTED, 0},
      {"interrupted, locked", 1, 1, ACTION_AFTER_SCAN_LAST_INTERRUPTED, 1},
      {"another kind", 1, 0, 5, 1},
  };
  // One start serves all rows: none of them sets the timer going, and each choose overwrites the
  // inputs of the row before.
  Init();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    choose(c.action, c.locked);
    action_after_last_scan_event(c.kind);
    EXPECT_EQ(chosen_action(), c.action_after);
    EXPECT_EQ(countdown(), std::make_pair(0LL, 0LL));
    EXPECT_FALSE(action_after_scan_ticking());
  }
  EXPECT_TRUE(g_started.empty());
}

TEST_F(ActionAfterScan, ASecondNormalEndStartsTheCountDownAnew) {
  Init();
  choose(ACTION_AFTER_SCAN_HALT);
  action_after_last_scan_event(ACTION_AFTER_SCAN_LAST_ENDED);
  const timespec first = g_now;
  // The first end is at 1000 s and the second at 1040 s. The tick at 1101 s must not halt, since
  // only 61 s have passed from 1040; the one at 1102.5 s must.
  g_now = {first.tv_sec + 40, 0};
  const timespec second = g_now;
  action_after_last_scan_event(ACTION_AFTER_SCAN_LAST_ENDED);
  EXPECT_EQ(countdown().first, second.tv_sec);
  tick_at(61.0, second);
  EXPECT_TRUE(g_started.empty()) << "62 s after the first end, 61 s after the second";
  tick_at(62.5, second);
  EXPECT_EQ(g_started.size(), 1u);
}

// Two counted sessions of the session bookkeeping: only the end of the one
// that ends last counts, however the first one ended.
TEST_F(ActionAfterScan, TwoCountedSessionsEndOneAfterTheOther) {
  struct Case {
    const char *name;
    bool first_interrupted;
  } cases[] = {{"both end normally", false}, {"the first is interrupted", true}};
  Init();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Choosing no action first withdraws the count-down that the previous row left running; the
    // halt is then chosen afresh.
    choose(ACTION_AFTER_SCAN_NONE);
    choose(ACTION_AFTER_SCAN_HALT);
    session_table_init();
    ScanSessionSlot *slots[] = {&scan_sessions[11], &scan_sessions[12]};
    for (ScanSessionSlot *slot : slots) {
      slot->session_id = 0x40 + static_cast<u32>(slot->index);
      // With a single use, one release ends the session, which the lambda below checks through the
      // result of session_release.
      slot->use_count = 1;
      running_session_add(slot);
    }
    const auto release = [](ScanSessionSlot *slot, bool interrupted) {
      // The session table's write lock is held around the release. No test code reports the end
      // from here on: the session bookkeeping does so itself.
      qor_rwlock_wrlock(scan_sessions_lock);
      EXPECT_TRUE(session_release(slot, interrupted, interrupted, nullptr, nullptr));
      qor_rwlock_unlock(scan_sessions_lock);
    };
    // Even an interrupted end must leave the unlocked choice alone while the other session still
    // runs.
    release(slots[0], c.first_interrupted);
    EXPECT_EQ(chosen_action(), ACTION_AFTER_SCAN_HALT);
    EXPECT_EQ(countdown(), std::make_pair(0LL, 0LL));
    EXPECT_FALSE(action_after_scan_ticking());

    // A time used nowhere else, so the recorded start can only come from the second release.
    g_now = {7000, 5};
    release(slots[1], false);
    EXPECT_EQ(countdown(), std::make_pair(7000LL, 5LL));
    EXPECT_TRUE(action_after_scan_ticking());
    EXPECT_EQ(running_session_count(), 0u);
  }
  EXPECT_TRUE(g_started.empty());
}

TEST_F(ActionAfterScan, ACountDownOrRunLeftByAnEarlierProcessIsReset) {
  choose(ACTION_AFTER_SCAN_HALT, 0, 1);
  set_value(std::string(kPath) + ".count_down_started",
            json_pack("{s:I, s:I}", "tv_sec", static_cast<json_int_t>(7), "tv_nsec",
                      static_cast<json_int_t>(0)));
  // Far more than 62 s after the stored start of 7 s, so a count-down taken over from the settings
  // would be due at once.
  g_now = {100000, 0};
  Init();
  EXPECT_EQ(countdown(), std::make_pair(0LL, 0LL));
  EXPECT_FALSE(action_after_scan_ticking());
  json_t *value = state();
  int run = -1, can_save = -1, save_session = -1;
  json_unpack(value, "{s:i, s:{s:i, s:i}}", "can_save_session", &can_save, "user_inputs", "run",
              &run, "save_session", &save_session);
  json_decref(value);
  EXPECT_EQ(run, 0);
  EXPECT_EQ(can_save, 0);
  EXPECT_EQ(save_session, 0);
  EXPECT_EQ(chosen_action(), ACTION_AFTER_SCAN_HALT) << "the choice itself stays";
  EXPECT_TRUE(g_started.empty());
}

// The state as an earlier build let a client leave it, stored in the file
// the engine reads: the check of this build refuses every one of them.
TEST_F(ActionAfterScan, AStateAnEarlierBuildLeftUnreadableIsRebuiltFromItsDefaults) {
  struct Row {
    const char *name;
    const char *path;   // below "runtime.settings"
    const char *value;  // none: removed
  };
  const Row rows[] = {
      {"the record gone", "action_after_last_scan", nullptr},
      {"the user's choices emptied", "action_after_last_scan.user_inputs", "{}"},
      {"the user's choices a text", "action_after_last_scan.user_inputs", "\"x\""},
      {"the count-down's start emptied", "action_after_last_scan.count_down_started", "{}"},
      {"a choice of another kind", "action_after_last_scan.user_inputs.action", "true"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    choose(ACTION_AFTER_SCAN_HALT, 1);
    json_t *stored = json_load_file(settings_.Root().ConfigFile().c_str(), 0, nullptr);
    ASSERT_NE(stored, nullptr);
    json_t *parent = stored;
    std::string path = std::string("runtime.settings.") + row.path;
    // Walks down to the parent of the last name. For
    // "runtime.settings.action_after_last_scan.user_inputs" it descends three times, and path ends
    // as "user_inputs". The parents are borrowed, so only stored is released.
    for (size_t dot; (dot = path.find('.')) != std::string::npos; path.erase(0, dot + 1))
      parent = json_object_get(parent, path.substr(0, dot).c_str());
    if (row.value)
      json_object_set_new(parent, path.c_str(), json_loads(row.value, JSON_DECODE_ANY, nullptr));
    else
      json_object_del(parent, path.c_str());
    // The edited text goes to a second file that is renamed over the first, so a reader finds
    // either the old or the new file whole.
    const std::string temp = settings_.Root().ConfigFile() + ".edited";
    ASSERT_EQ(json_dump_file(stored, temp.c_str(), 0), 0);
    json_decref(stored);
    ASSERT_EQ(rename(temp.c_str(), settings_.Root().ConfigFile().c_str()), 0);

    Init();
    EXPECT_EQ(countdown(), std::make_pair(0LL, 0LL));
    // A new choice and a normal end must work again, which shows that the rebuilt record can be
    // both written and read.
    choose(ACTION_AFTER_SCAN_HALT);
    action_after_last_scan_event(ACTION_AFTER_SCAN_LAST_ENDED);
    EXPECT_TRUE(action_after_scan_ticking());
    action_after_scan_free();
    initialised_ = false;
  }
  EXPECT_TRUE(g_started.empty());
}

TEST_F(ActionAfterScan, EventsAndTicksOutsideTheUnitsLifeDoNothing) {
  // Stores a halt with run set before the unit exists, so events and ticks would have something to
  // act on if they looked at the settings.
  choose(ACTION_AFTER_SCAN_HALT, 0, 1);
  action_after_last_scan_event(ACTION_AFTER_SCAN_LAST_ENDED);
  action_after_last_scan_event(ACTION_AFTER_SCAN_LAST_INTERRUPTED);
  action_after_scan_tick(nullptr, nullptr);
  // Started and freed at once, to repeat the calls on a unit that has already ended.
  Init();
  action_after_scan_free();
  initialised_ = false;
  action_after_last_scan_event(ACTION_AFTER_SCAN_LAST_ENDED);
  action_after_scan_tick(nullptr, nullptr);
  EXPECT_TRUE(g_started.empty());
  EXPECT_FALSE(action_after_scan_ticking());
  EXPECT_FALSE(get_can_save_session());
}

}  // namespace
