// The update service against a scripted update client: what a run hands the
// client, its throttle, results and fail-safe retry, the simple operations,
// the one-context rule with cancelling from another thread, the plug-in
// settings file and the cleaning of "updfiles".
#include "engine/host/engine_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/engine_update_options.h"
#include "engine/host/engine_update_params.h"
#include "engine/host/instance_testutil.h"
#include "platform/host_callbacks.h"
#include "platform/lasterr.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_document.h"

namespace {

using instance_test::KindModules;

// What the scripted client was asked and answers.
struct Script {
  // Held by note, fake_run and fake_cancel, which may run on different threads. The plain answer
  // fields are set by a test before the call and read without it.
  std::mutex lock;
  // One variable serves both directions: fake_run announces running, fake_cancel announces
  // cancelled. The waiters have different predicates, hence notify_all.
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<UpdateOptions> runs;  // copies of the options of each run
  // Copied by value because UpdateOptions holds its mirror by pointer, which need not outlive the
  // run. Entry i belongs to runs[i] until one list is cleared alone.
  std::vector<MirrorSettings> mirrors;
  std::string create_args;
  // Taken from the front, one per run; with nothing queued a run answers 0.
  std::deque<int> run_results;
  int run_flags = 0;
  int channel_answer = 0;
  // -1 means set_channel was not called yet, since 0 is a valid channel.
  int last_channel = -1;
  bool autoselect = false;
  bool create_fails = false;
  // Shared answer of pause_clear, rollback and backup.
  int operation_result = 0;
  // 0 means not paused: fake_pause_query then returns false but still writes the 0.
  u32 pause_until = 0;
  u32 rollback_time = 0;
  // A run waits for a cancel while hold_run is set.
  bool hold_run = false;
  bool running = false;
  // Stays set until a test resets it, so a second held run would otherwise pass straight through
  // its wait.
  bool cancelled = false;
};
// Global because the fakes are plain functions with no user pointer. SetUp makes it and TearDown
// deletes it, so the fakes work only between the two.
Script *script;
// Its address stands in for a context; the fakes never read through it.
int context_token;

// Takes the lock itself and std::mutex is not recursive, so code already holding it, as in
// fake_run and fake_cancel, must append to calls directly.
void note(const std::string &call) {
  std::lock_guard<std::mutex> hold(script->lock);
  script->calls.push_back(call);
}

// Joins the five arguments with '|' so that one string comparison checks them together. The call
// is noted before create_fails is looked at, so a failed creation counts as a call too.
UpdateContext *fake_create(const char *data_dir, const char *module_dir, const char *version,
                           const char *service, int flags) {
  note("create");
  script->create_args = std::string(data_dir) + "|" + module_dir + "|" + version + "|" + service +
                        "|" + std::to_string(flags);
  return script->create_fails ? nullptr : reinterpret_cast<UpdateContext *>(&context_token);
}
void fake_destroy(UpdateContext *) { note("destroy"); }
// Records the options, reports itself running, waits while hold_run is set and no cancel came,
// then answers with the next queued result. The code it returns does not depend on the cancel, so
// a test can script how a cancelled run ends.
int fake_run(UpdateContext *, const UpdateOptions *options, int *flags) {
  std::unique_lock<std::mutex> hold(script->lock);
  script->calls.push_back("run");
  script->runs.push_back(*options);
  script->mirrors.push_back(options->mirror ? *options->mirror : MirrorSettings{});
  script->running = true;
  script->changed.notify_all();
  // The wait gives up the lock, which lets the test thread see running and lets fake_cancel in.
  // The predicate is tested first, so a cancel that came earlier is not lost.
  script->changed.wait(hold, [] { return !script->hold_run || script->cancelled; });
  script->running = false;
  if (flags) *flags = script->run_flags;
  int r = 0;
  if (!script->run_results.empty()) {
    r = script->run_results.front();
    script->run_results.pop_front();
  }
  return r;
}
// Only wakes the run; whether the run then counts as stopped is for the engine to decide from the
// code that fake_run returns.
void fake_cancel(UpdateContext *) {
  std::lock_guard<std::mutex> hold(script->lock);
  script->calls.push_back("cancel");
  script->cancelled = true;
  script->changed.notify_all();
}
bool fake_pause_query(UpdateContext *, u32 *until) {
  note("pause_query");
  if (until) *until = script->pause_until;
  return script->pause_until != 0;
}
int fake_pause_clear(UpdateContext *) {
  note("pause_clear");
  return script->operation_result;
}
int fake_rollback(UpdateContext *, u32 time) {
  note("rollback");
  script->rollback_time = time;
  return script->operation_result;
}
int fake_backup(UpdateContext *) {
  note("backup");
  return script->operation_result;
}
// A fixed answer, so the test can tell that the engine passes it on unchanged.
int fake_check_installed(const char *, int) { return 0x1102; }
// Fails when the document has no root or one of the four attributes cannot be read; the chain
// stops at the first failure, with the earlier fields already filled.
bool fake_settings_load(BackupSettings *settings, _XML_HANDLE *doc) {
  _XML_NODE *root = XML_GetRootElement(doc);
  return root && XML_GetAttributeUInt32(doc, root, L"a", &settings->snapshot_count) == 0 &&
         XML_GetAttributeUInt32(doc, root, L"b", &settings->backup_enabled) == 0 &&
         XML_GetAttributeUInt32(doc, root, L"c", &settings->last_backup_time) == 0 &&
         XML_GetAttributeUInt32(doc, root, L"d", &settings->reenable_update_time) == 0;
}
// Sets attributes on a root that must already be there, so the element name in the saved file
// comes from the engine and not from this fake.
bool fake_settings_save(const BackupSettings *settings, _XML_HANDLE *doc) {
  _XML_NODE *root = XML_GetRootElement(doc);
  return root && XML_SetAttributeUInt32(doc, root, L"a", settings->snapshot_count) == 0 &&
         XML_SetAttributeUInt32(doc, root, L"b", settings->backup_enabled) == 0 &&
         XML_SetAttributeUInt32(doc, root, L"c", settings->last_backup_time) == 0 &&
         XML_SetAttributeUInt32(doc, root, L"d", settings->reenable_update_time) == 0;
}
// Keeps the channel the engine derived from its settings word; the scripted answer decides what
// the engine then reports as channel_changed.
int fake_set_channel(UpdateContext *, const UpdateOptions *, int channel) {
  note("set_channel");
  script->last_channel = channel;
  return script->channel_answer;
}
bool fake_autoselect(const UpdateOptions *) { return script->autoselect; }

// Filled by position, so the order must follow the members of EngineUpdateClient. fake_pause_clear
// and fake_backup have the same signature, and swapping them would still compile.
const EngineUpdateClient kFake = {
    fake_create,  fake_destroy,          fake_run,           fake_cancel,
    fake_pause_query, fake_pause_clear,  fake_rollback,      fake_backup,
    fake_check_installed, fake_settings_load, fake_settings_save, fake_set_channel,
    fake_autoselect,
};

// Stands still unless a test moves it, so the time between two runs is exactly what the test
// arranges.
u64 clock_now;
u64 test_clock() { return clock_now; }
// Null makes the hook answer without a URL, which is a different case from having no hook
// installed.
const char *failsafe_url;
const char *test_failsafe_url() { return failsafe_url; }

class EngineUpdate : public KindModules {
 protected:
  // Builds on the base fixture: a private directory, an instance whose modules would lie below it,
  // and the fake client and clock in place of the real ones.
  void SetUp() override {
    KindModules::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/engupd.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // The "modules" directory is named but not created; tests that write files make it themselves.
    instance_ = Create(kEngineBitScanner, root_ + "/modules");
    ASSERT_NE(instance_, nullptr);
    script = new Script;
    engine_update_client = &kFake;
    engine_update_clock = test_clock;
    // Larger than the longest since_last in the throttle cases (7200), so subtracting from this
    // unsigned value cannot wrap.
    clock_now = 1000000;
    zorvs_get_failsafe_url = nullptr;
  }
  void TearDown() override {
    zorvs_get_failsafe_url = nullptr;
    // Destroyed before the script is deleted, so a client call made on the way would still find
    // its script.
    engine_instance_destroy(instance_);
    delete script;
    script = nullptr;
    // root_ is empty when SetUp stopped early, and then there is nothing to remove.
    if (!root_.empty()) system(("rm -rf " + root_).c_str());
    KindModules::TearDown();
  }

  // Options as the daemon builds them, passwords included.
  static EngineUpdateOptions *Options() {
    EngineUpdateOptions *o = engine_update_options_new();
    snprintf(o->update.server, sizeof o->update.server, "http://upd.example:8080/");
    snprintf(o->update.user, sizeof o->update.user, "upduser");
    snprintf(o->update.password, sizeof o->update.password, "updpass");
    snprintf(o->proxy_host, sizeof o->proxy_host, "proxy.local");
    o->proxy_port = 3128;
    snprintf(o->proxy_user, sizeof o->proxy_user, "puser");
    snprintf(o->proxy_password, sizeof o->proxy_password, "ppass");
    o->update.use_proxy = 1;
    o->mirror_enabled = 1;
    snprintf(o->mirror_dir, sizeof o->mirror_dir, "/var/mirror");
    snprintf(o->mirror_text, sizeof o->mirror_text, "pcu1,pcu2");
    return o;
  }
  // Takes over the record and frees it right after the set. Runs that later show these values
  // therefore prove that the instance kept its own copy.
  void Set(EngineUpdateOptions *o) {
    ASSERT_EQ(engine_update_params_set(instance_, o, nullptr), 0);
    engine_update_options_free(o);
  }
  int Run(int *flags = nullptr, int clean = 0) {
    return engine_update_run(instance_, clean, flags);
  }

  std::string root_;
  _t_zorvs_scanner_ *instance_ = nullptr;
};

// Reads the calling thread's error, so a test that runs the engine on another thread has to call
// this on that thread.
int last_error() { return qor_lasterr_code_of(qor_lasterr_get()); }

TEST_F(EngineUpdate, RunHandsTheClientTheInstanceValues) {
  Set(Options());
  failsafe_url = "http://failsafe.example/";
  zorvs_get_failsafe_url = test_failsafe_url;
  // An arbitrary pattern that must come back through the caller's flags pointer unchanged.
  script->run_flags = 0x41;
  int flags = 0;
  ASSERT_EQ(Run(&flags), 0);
  EXPECT_EQ(flags, 0x41);
  EXPECT_EQ(last_error(), 0);
  // Both directories reach the client with a trailing slash, although the instance was created
  // without one.
  EXPECT_EQ(script->create_args, root_ + "/modules/data/|" + root_ + "/modules/|1.2.5|morv|0");
  ASSERT_EQ(script->runs.size(), 1u);
  const UpdateOptions &o = script->runs[0];
  EXPECT_EQ(o.size, sizeof(UpdateOptions));
  EXPECT_STREQ(o.service_id, "morv");
  EXPECT_STREQ(o.server, "http://upd.example:8080/");
  EXPECT_STREQ(o.failsafe_server, "http://failsafe.example/");
  EXPECT_STREQ(o.user, "upduser");
  EXPECT_STREQ(o.password, "updpass");
  EXPECT_EQ(o.proxy_enabled, 1u);
  EXPECT_STREQ(o.proxy_host, "proxy.local");
  EXPECT_EQ(o.proxy_port, 3128u);
  EXPECT_STREQ(o.proxy_user, "puser");
  EXPECT_STREQ(o.proxy_password, "ppass");
  // Compared as plain addresses, so the check does not depend on both sides having the same
  // function type.
  EXPECT_EQ(reinterpret_cast<void *>(o.callback), reinterpret_cast<void *>(engine_update_callback));
  EXPECT_EQ(o.host_data, instance_);
  EXPECT_STREQ(o.data_dir, (root_ + "/modules/data/").c_str());
  EXPECT_EQ(o.language, 1033u);
  // Options() sets no credentials for the mirror: the user and password expected here are those of
  // the update server.
  const MirrorSettings &m = script->mirrors[0];
  EXPECT_EQ(m.enabled, 1u);
  EXPECT_STREQ(m.directory, "/var/mirror");
  EXPECT_STREQ(m.user, "upduser");
  EXPECT_STREQ(m.password, "updpass");
  EXPECT_STREQ(m.pcu_names, "pcu1,pcu2");
  // A successful run stamps the injected clock's time, which is what the throttle later measures
  // from.
  EXPECT_EQ(instance_->last_update_time, clock_now);
  EXPECT_EQ(script->calls.back(), "destroy");
  EXPECT_EQ(instance_->update_context, nullptr);

  // A second set replaces the first; an empty server is the automatic
  // choice, and an unset or silent fail-safe hook an empty fail-safe URL.
  EngineUpdateOptions *second = engine_update_options_new();
  snprintf(second->update.password, sizeof second->update.password, "other");
  Set(second);
  failsafe_url = nullptr;
  // The clock has not moved since the first run; clearing the stamp keeps the throttle out of what
  // is tested here.
  engine_update_time_clear(instance_);
  ASSERT_EQ(Run(), 0);
  zorvs_get_failsafe_url = nullptr;
  engine_update_time_clear(instance_);
  ASSERT_EQ(Run(), 0);
  // Run 1 had a hook that answered null, run 2 had no hook. The empty user also shows that nothing
  // of the first set is left over.
  for (size_t i : {1u, 2u}) {
    EXPECT_STREQ(script->runs[i].server, "AUTOSELECT");
    EXPECT_STREQ(script->runs[i].failsafe_server, "");
    EXPECT_STREQ(script->runs[i].user, "");
    EXPECT_STREQ(script->runs[i].password, "other");
    EXPECT_STREQ(script->runs[i].proxy_host, "");
    EXPECT_EQ(script->mirrors[i].enabled, 0u);
  }
}

TEST_F(EngineUpdate, SetRefusesTextsTheClientWouldCut) {
  EngineUpdateOptions *o = Options();
  // 300 characters fit the option's own field, yet the set must refuse them rather than let a
  // shortened server through.
  memset(o->update.server, 'a', 300);
  EXPECT_EQ(engine_update_params_set(instance_, o, nullptr), -1);
  EXPECT_EQ(last_error(), QOR_E_INVALID_ARG);
  engine_update_options_free(o);
  // Starts from fresh options, so the password is the one fault in the next call.
  o = Options();
  memset(o->update.password, 'p', 100);
  EXPECT_EQ(engine_update_params_set(instance_, o, nullptr), -1);
  // The options still carry the overlong password, so the code shows that a missing instance is
  // reported ahead of bad texts.
  EXPECT_EQ(engine_update_params_set(nullptr, o, nullptr), -1);
  EXPECT_EQ(last_error(), ENGINE_LASTERR_NO_INSTANCE);
  EXPECT_EQ(engine_update_params_set(instance_, nullptr, nullptr), -1);
  // A refused set leaves the record with the caller, who still has to free it.
  engine_update_options_free(o);
}

// Word 0 asks for channel 1, word 2 for channel 2, and both 1 and the unknown 7 for channel 0. Of
// the client's answers, 20487 gives channel_changed 0 while 0 and 20486 give 1; in each case the
// update itself still runs.
TEST_F(EngineUpdate, ChannelWordChoosesTheChannel) {
  struct Case {
    u32 word;
    int channel;
    int answer;
    u32 changed;
  };
  for (const Case &c : {Case{0, 1, 0, 1}, Case{2, 2, 20487, 0}, Case{1, 0, 20486, 1},
                        Case{7, 0, 0, 1}}) {
    // Written straight to the instance, so each case tests the word without going through the
    // options.
    instance_->settings.update_channel = c.word;
    script->channel_answer = c.answer;
    engine_update_time_clear(instance_);
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(script->last_channel, c.channel) << c.word;
    EXPECT_EQ(script->runs.back().channel_changed, c.changed) << c.word;
  }
}

// Each case sets the age of the last run and expects either one client run or a refusal with
// 53251. For example an age of 4000 passes the interval of 3600 but not the threshold of 7200, so
// it is refused unless autoselect is true.
TEST_F(EngineUpdate, ThrottleOverAnInjectedClock) {
  struct Case {
    u64 since_last;
    u32 interval;
    u32 threshold;
    bool autoselect;
    bool runs;
  };
  const Case cases[] = {
      {10, 3600, 0, false, false},       // too soon
      {3600, 3600, 0, false, true},      // interval over, not below the threshold
      {4000, 3600, 7200, false, false},  // a non-mirror server before its threshold
      {4000, 3600, 7200, true, true},    // ... unless automatic selection has servers
      {7200, 3600, 7200, false, true},   // threshold reached
      {0, 0, 0, false, true},
  };
  for (const Case &c : cases) {
    EngineUpdateOptions *o = engine_update_options_new();
    o->minimal_update_interval = c.interval;
    o->non_mirror_threshold = c.threshold;
    Set(o);
    // Moves the last run back instead of the clock forward: 1000000 - 4000 gives 996000, an age of
    // 4000.
    instance_->last_update_time = clock_now - c.since_last;
    script->autoselect = c.autoselect;
    // The list grows over the cases, so the check counts from here.
    const size_t before = script->runs.size();
    EXPECT_EQ(Run(), c.runs ? 0 : -1) << c.since_last << " " << c.interval;
    EXPECT_EQ(last_error(), c.runs ? 0 : 53251);
    EXPECT_EQ(script->runs.size(), before + (c.runs ? 1 : 0));
    // Holds for refused runs too: being throttled must not leave a context behind.
    EXPECT_EQ(instance_->update_context, nullptr);
  }
}

// A failing answer becomes the last error with 0x8000 set: 20483 gives 53251 and 8455 gives 41223.
// Those two end the run even with fail-safe credentials present, while 12289 is retried once.
// After {12289, 5} the error is 5 | 0x8000, that of the retry.
TEST_F(EngineUpdate, ClientAnswersBecomeRunResults) {
  struct Case {
    std::deque<int> answers;
    // Whether the case fills in fail-safe credentials; without them 12289 ends after one run.
    bool failsafe;
    int last_error;
    size_t runs;
  };
  const Case cases[] = {
      {{0}, false, 0, 1},
      {{20483}, true, 53251, 1},
      {{8455}, true, 41223, 1},
      {{12289}, false, 12289 | 0x8000, 1},
      {{12289, 0}, true, 0, 2},
      {{12289, 5}, true, 5 | 0x8000, 2},
  };
  for (const Case &c : cases) {
    EngineUpdateOptions *o = Options();
    if (c.failsafe) snprintf(o->failsafe.user, sizeof o->failsafe.user, "fsuser");
    snprintf(o->failsafe.password, sizeof o->failsafe.password, c.failsafe ? "fspass" : "");
    // Differs from the main server's use_proxy of 1, so the retry's proxy_enabled shows which
    // settings it took.
    o->failsafe.use_proxy = 0;
    Set(o);
    // Lets the run past the throttle and serves as a marker: a failed run has to leave this 0 in
    // place.
    instance_->last_update_time = 0;
    // The expected count is per case, so the runs of the case before are dropped.
    script->runs.clear();
    script->run_results = c.answers;
    EXPECT_EQ(Run(), c.last_error ? -1 : 0);
    EXPECT_EQ(last_error(), c.last_error) << c.answers.front();
    ASSERT_EQ(script->runs.size(), c.runs);
    EXPECT_EQ(instance_->last_update_time, c.last_error ? 0u : clock_now);
    if (c.runs == 2) {
      // The retry goes to the automatic choice with the fail-safe credentials.
      EXPECT_STREQ(script->runs[1].server, "AUTOSELECT");
      EXPECT_STREQ(script->runs[1].user, "fsuser");
      EXPECT_STREQ(script->runs[1].password, "fspass");
      EXPECT_EQ(script->runs[1].proxy_enabled, 0u);
    }
  }
}

// Each simple operation creates a context, makes its one client call and destroys the context
// again. The calls list shows this as matching numbers of create and destroy.
TEST_F(EngineUpdate, SimpleOperationsRunOnTheirOwnContext) {
  // Starts at a non-zero value, to show that the query writes 0 when updates are not paused.
  u32 until = 5;
  EXPECT_EQ(engine_update_pause_query(instance_, &until), 0);
  EXPECT_EQ(until, 0u);
  script->pause_until = 77;
  EXPECT_EQ(engine_update_pause_query(instance_, &until), 0);
  EXPECT_EQ(until, 77u);
  EXPECT_EQ(engine_update_rollback(instance_, 3600), 0);
  EXPECT_EQ(script->rollback_time, 3600u);
  EXPECT_EQ(engine_update_backup(instance_), 0);
  // Failures of the simple operations get the same 0x8000 bit as those of a run.
  script->operation_result = 4865;
  EXPECT_EQ(engine_update_resume(instance_), -1);
  EXPECT_EQ(last_error(), 4865 | 0x8000);
  // Two pause queries, a rollback, a backup and a resume make five. Counted before create_fails is
  // set, because a failed creation is noted as well and would have no destroy.
  EXPECT_EQ(std::count(script->calls.begin(), script->calls.end(), "create"), 5);
  EXPECT_EQ(std::count(script->calls.begin(), script->calls.end(), "destroy"), 5);
  // The client now returns no context; an operation and a run both report this as error 2.
  script->create_fails = true;
  EXPECT_EQ(engine_update_backup(instance_), -1);
  EXPECT_EQ(last_error(), 2);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(last_error(), 2);

  // Not created: the four answer 2001 themselves, the rest fail with it.
  EXPECT_EQ(engine_update_pause_query(nullptr, &until), 2001);
  EXPECT_EQ(engine_update_resume(nullptr), 2001);
  EXPECT_EQ(engine_update_rollback(nullptr, 1), 2001);
  EXPECT_EQ(engine_update_backup(nullptr), 2001);
  for (int r : {engine_update_run(nullptr, 0, nullptr), engine_update_cancel(nullptr),
                engine_update_check_installed(nullptr)}) {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(last_error(), 2001);
  }
  // The client's answer is returned as it is, with no 0x8000 added.
  EXPECT_EQ(engine_update_check_installed(instance_), 0x1102);
}

// Whatever code the client ends a cancelled run with, the run was stopped;
// one that finished before the cancel took hold keeps its result.
TEST_F(EngineUpdate, ACancelledRunEndsStopped) {
  struct Case {
    int answer;
    int last_error;
  };
  for (const Case &c : {Case{8455, 0xF000}, Case{8453, 0xF000}, Case{4098, 0xF000},
                        Case{20483, 53251}, Case{0, 0}}) {
    script->hold_run = true;
    // Left over from the previous case, the flag would let the run finish before it is cancelled.
    script->cancelled = false;
    script->run_results = {c.answer};
    instance_->last_update_time = 0;
    // Written by the runner and read after join, which makes the plain ints safe to share.
    int result = 0, error = 0;
    std::thread runner([&] {
      result = Run();
      // Must be read here, because the error belongs to the thread that made the run.
      error = last_error();
    });
    {
      // Waits until the run is inside the client. A cancel sent earlier would find nothing to
      // reach, and the held run would then never end. The scope gives the lock back, since
      // fake_cancel needs it.
      std::unique_lock<std::mutex> hold(script->lock);
      script->changed.wait(hold, [] { return script->running; });
    }
    EXPECT_EQ(engine_update_cancel(instance_), 0);
    runner.join();
    EXPECT_EQ(result, c.last_error ? -1 : 0) << c.answer;
    EXPECT_EQ(error, c.last_error) << c.answer;
  }
  // The next run starts without the cancel.
  script->hold_run = false;
  // 8455 ended as 0xF000 in the loop; that it now gives the ordinary 41223 shows that the engine
  // forgot the earlier cancel.
  script->run_results = {8455};
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(last_error(), 41223);
}

// With one run parked in the client, other operations on the instance must fail with 36865 and
// leave the running context alone, while a cancel from a third thread must still get through and
// end the run.
TEST_F(EngineUpdate, BusyWhileARunHoldsTheContextAndCancelReachesIt) {
  script->hold_run = true;
  int result = 0, error = 0;
  std::thread runner([&] {
    result = Run();
    error = last_error();
  });
  {
    std::unique_lock<std::mutex> hold(script->lock);
    script->changed.wait(hold, [] { return script->running; });
  }
  // Kept to show afterwards that the refused calls neither replaced nor cleared the running
  // context.
  void *const held = instance_->update_context;
  ASSERT_NE(held, nullptr);
  u32 until = 0;
  EXPECT_EQ(engine_update_pause_query(instance_, &until), -1);
  EXPECT_EQ(last_error(), 36865);
  EXPECT_EQ(engine_update_rollback(instance_, 1), -1);
  EXPECT_EQ(engine_update_run(instance_, 0, nullptr), -1);
  EXPECT_EQ(last_error(), 36865);
  EXPECT_EQ(instance_->update_context, held);
  std::thread canceller([&] { EXPECT_EQ(engine_update_cancel(instance_), 0); });
  canceller.join();
  runner.join();
  // The cancelled run still succeeds here, because no result is queued and fake_run then answers
  // 0.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(instance_->update_context, nullptr);
  // One creation in total: the refused operations gave up before asking the client for a context.
  EXPECT_EQ(std::count(script->calls.begin(), script->calls.end(), "create"), 1);
  EXPECT_EQ(std::count(script->calls.begin(), script->calls.end(), "destroy"), 1);
  EXPECT_EQ(engine_update_cancel(instance_), 0);  // nothing runs: nothing to reach
}

TEST_F(EngineUpdate, ConfigRoundTripsThroughTheBackupFile) {
  const BackupSettings saved{3, 1, 1700000000, 1700003600};
  // Makes the module and data directories but not "backup", which the save has to add.
  ASSERT_EQ(mkdir((root_ + "/modules").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root_ + "/modules/data").c_str(), 0700), 0);
  ASSERT_EQ(engine_update_config_save(instance_, &saved), 0);
  std::ifstream file(root_ + "/modules/data/backup/config.xml");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The root element is the engine's own; the fake client contributes just the attributes.
  EXPECT_NE(text.find("<ZORV"), std::string::npos) << text;
  BackupSettings loaded{};
  ASSERT_EQ(engine_update_config_load(instance_, &loaded), 0);
  EXPECT_EQ(memcmp(&loaded, &saved, sizeof saved), 0);

  // "backup" that is not a directory, and no file to load.
  ASSERT_EQ(system(("rm -rf " + root_ + "/modules/data/backup && touch " + root_ +
                    "/modules/data/backup").c_str()),
            0);
  // With a plain file in the place of the directory, both saving and loading have to fail.
  EXPECT_EQ(engine_update_config_save(instance_, &saved), -1);
  EXPECT_EQ(engine_update_config_load(instance_, &loaded), -1);
}

// A fresh installation: the module directory without its data directory.
TEST_F(EngineUpdate, ConfigSaveMakesTheMissingDataDirectory) {
  const BackupSettings saved{2, 1, 0, 0};
  // The save creates the data directory below the module directory, but not the module directory
  // itself.
  EXPECT_EQ(engine_update_config_save(instance_, &saved), -1) << "no module directory";
  ASSERT_EQ(mkdir((root_ + "/modules").c_str(), 0755), 0);
  ASSERT_EQ(engine_update_config_save(instance_, &saved), 0);
  BackupSettings loaded{};
  ASSERT_EQ(engine_update_config_load(instance_, &loaded), 0);
  EXPECT_EQ(memcmp(&loaded, &saved, sizeof saved), 0);
}

// Saved by root into a backup directory the restricted user owns.
TEST_F(EngineUpdate, ConfigSaveGivesTheFileToTheBackupDirectoryOwner) {
  // Giving a directory to another user takes root's rights, so the test is skipped for others.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file over";
  const std::string backup = root_ + "/modules/data/backup";
  ASSERT_EQ(system(("mkdir -p " + backup).c_str()), 0);
  // 65534 is simply an owner other than root, who runs the save.
  ASSERT_EQ(chown(backup.c_str(), 65534, 65534), 0);
  const BackupSettings saved{2, 1, 0, 0};
  ASSERT_EQ(engine_update_config_save(instance_, &saved), 0);
  struct stat st {};
  // lstat looks at the entry itself, so a link in place of the file would not be followed.
  ASSERT_EQ(lstat((backup + "/config.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // A directory of root's keeps root's file.
  ASSERT_EQ(chown(backup.c_str(), 0, 0), 0);
  // The file from the first save belongs to 65534, so ending with owner 0 shows that ownership is
  // settled again on each save.
  ASSERT_EQ(engine_update_config_save(instance_, &saved), 0);
  ASSERT_EQ(lstat((backup + "/config.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Lays out a file, a nested directory, both cache directories and a link leading out of the tree,
// then runs with clean set. What remains has to be the two caches, with their content, and the
// link's target.
TEST_F(EngineUpdate, CleanRunEmptiesUpdateFilesWithoutFollowingLinks) {
  const std::string upd = root_ + "/modules/data/updfiles";
  const std::string outside = root_ + "/outside";
  ASSERT_EQ(system(("mkdir -p " + upd + "/tmpzupcache " + upd + "/tmpmodulescache " + upd +
                    "/sub/deeper " + outside + " && touch " + upd + "/a.nup " + upd +
                    "/tmpzupcache/kept " + upd + "/sub/deeper/f " + outside + "/precious && ln -s " +
                    outside + " " + upd + "/link")
                       .c_str()),
            0);
  ASSERT_EQ(Run(nullptr, 1), 0);
  std::vector<std::string> left;
  // The listing is written beside the modules and not into the listed directory, where it would
  // show up itself.
  ASSERT_EQ(system(("ls -A " + upd + " > " + root_ + "/list").c_str()), 0);
  std::ifstream list(root_ + "/list");
  for (std::string line; std::getline(list, line);) left.push_back(line);
  // The link is gone as well: it is removed as an entry, without touching what it points to.
  EXPECT_EQ(left, (std::vector<std::string>{"tmpmodulescache", "tmpzupcache"}));
  EXPECT_EQ(access((upd + "/tmpzupcache/kept").c_str(), F_OK), 0);
  EXPECT_EQ(access((outside + "/precious").c_str(), F_OK), 0);

  // "updfiles" itself a link: not entered.
  ASSERT_EQ(system(("rm -rf " + upd + " && ln -s " + outside + " " + upd).c_str()), 0);
  // The first run stamped its time, so it is cleared to keep the throttle from refusing this one.
  engine_update_time_clear(instance_);
  ASSERT_EQ(Run(nullptr, 1), 0);
  EXPECT_EQ(access((outside + "/precious").c_str(), F_OK), 0);
}

// The daemon's two records reach the process's engine: the server's own
// proxy for the main server (the global one otherwise), the fail-safe
// server with its proxy, the server type word and the throttle.
class EngineUpdateOptionsSet : public EngineUpdate {
 protected:
  void SetUp() override {
    EngineUpdate::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The record functions take no instance and act on this global, so it is pointed at the
    // fixture's instance and the old value kept for TearDown.
    previous_ = ug_zorvs_scanner;
    ug_zorvs_scanner = instance_;
    run_ = engine_update_options_alloc_run();
    failsafe_ = engine_update_options_alloc_failsafe("product-id", 5);
    ASSERT_NE(run_, nullptr);
    ASSERT_NE(failsafe_, nullptr);
  }
  void TearDown() override {
    engine_update_options_free(run_);
    engine_update_options_free(failsafe_);
    // Put back before the base destroys the instance, so the global does not go on pointing at it.
    ug_zorvs_scanner = previous_;
    EngineUpdate::TearDown();
  }
  // Derives the password from the user, so "suser" gets "suser-pw" and the proxies of a test stay
  // distinguishable.
  static void Proxy(UpdateProxyRecord *p, const char *address, u32 port, const char *user) {
    snprintf(p->address, sizeof p->address, "%s", address);
    p->port = port;
    snprintf(p->user, sizeof p->user, "%s", user);
    snprintf(p->password, sizeof p->password, "%s-pw", user);
  }

  _t_zorvs_scanner_ *previous_ = nullptr;
  UpdateRunOptions *run_ = nullptr;
  UpdateFailsafeOptions *failsafe_ = nullptr;
};

TEST_F(EngineUpdateOptionsSet, AllocationValues) {
  // Pins the record's size as a number, so a change to its layout shows up here.
  EXPECT_EQ(run_->size, 11944u);
  EXPECT_EQ(failsafe_->server_type, 1u);
  EXPECT_STREQ(failsafe_->product_id, "product-id");
  EXPECT_EQ(failsafe_->update_groups, 5u);
  EXPECT_EQ(failsafe_->install_flag, 1u);
  EXPECT_EQ(failsafe_->kernel_64bit, 0u);
  EXPECT_STREQ(failsafe_->url, "");
  // A product id of 1024 characters is refused with no record returned, rather than shortened.
  const std::string long_id(1024, 'p');
  EXPECT_EQ(engine_update_options_alloc_failsafe(long_id.c_str(), 0), nullptr);
  EXPECT_EQ(last_error(), QOR_E_INVALID_ARG);
  // The cast picks one of the overloads, which a bare nullptr could not. Freeing no record has to
  // be harmless.
  engine_update_options_free(static_cast<UpdateRunOptions *>(nullptr));
}

// Fills both records, lets the main server fail and compares the two runs that follow. Without a
// proxy of its own the main server's run gets the global host but with proxy_enabled 0; the
// fail-safe run uses its own proxy in both cases.
TEST_F(EngineUpdateOptionsSet, RecordsReachTheRuns) {
  struct Case {
    const char *server_proxy;  // "" none
    const char *run_proxy;     // what the main server's run gets
    u32 proxy_enabled;
  };
  for (const Case &c : {Case{"own.proxy", "own.proxy", 1}, Case{"", "global.proxy", 0}}) {
    Proxy(&run_->global_proxy, "global.proxy", 8080, "guser");
    Proxy(&run_->server_proxy, c.server_proxy, c.server_proxy[0] ? 3128 : 0, "suser");
    snprintf(run_->server, sizeof run_->server, "http://upd.example/");
    snprintf(run_->user, sizeof run_->user, "upduser");
    snprintf(run_->password, sizeof run_->password, "updpass");
    snprintf(run_->mirror_dir, sizeof run_->mirror_dir, "/var/mirror");
    snprintf(run_->pcu, sizeof run_->pcu, "a,b,c");
    run_->mirror_enabled = 1;
    failsafe_->server_type = UPDATE_SERVER_DELAYED;
    snprintf(failsafe_->url, sizeof failsafe_->url, "http://fs.example/");
    snprintf(failsafe_->user, sizeof failsafe_->user, "fsuser");
    Proxy(&failsafe_->proxy, "fs.proxy", 3129, "fproxy");
    failsafe_->kernel_64bit = 1;
    ASSERT_EQ(engine_set_update_options(run_, failsafe_), 0);
    // The server type of the fail-safe record ends up as the instance's channel word, from which
    // the run derives channel 2.
    EXPECT_EQ(instance_->settings.update_channel, UPDATE_SERVER_DELAYED);
    EXPECT_EQ(instance_->settings.kernel_64bit, 1u);

    // The first 1 sends the engine on to the fail-safe server, the second ends the run as failed,
    // so exactly two runs are recorded.
    script->run_results = {1, 1};
    engine_update_time_clear(instance_);
    const size_t before = script->runs.size();
    EXPECT_EQ(Run(), -1);
    ASSERT_EQ(script->runs.size(), before + 2);
    const UpdateOptions &first = script->runs[before];
    EXPECT_STREQ(first.server, "http://upd.example/");
    EXPECT_STREQ(first.user, "upduser");
    EXPECT_STREQ(first.proxy_host, c.run_proxy);
    EXPECT_EQ(first.proxy_enabled, c.proxy_enabled);
    EXPECT_STREQ(script->mirrors[before].pcu_names, "a,b,c");
    EXPECT_STREQ(script->mirrors[before].directory, "/var/mirror");
    const UpdateOptions &second = script->runs[before + 1];
    EXPECT_STREQ(second.server, "http://fs.example/");
    EXPECT_STREQ(second.user, "fsuser");
    EXPECT_STREQ(second.proxy_host, "fs.proxy");
    EXPECT_EQ(second.proxy_port, 3129u);
    EXPECT_STREQ(second.proxy_user, "fproxy");
    EXPECT_EQ(second.proxy_enabled, 1u);
    EXPECT_EQ(script->last_channel, 2);
  }
}

TEST_F(EngineUpdateOptionsSet, ThrottleFieldsAndRefusals) {
  run_->minimal_update_interval = 3600;
  ASSERT_EQ(engine_set_update_options(run_, failsafe_), 0);
  // Ten seconds into an interval of 3600, so the run must be refused.
  instance_->last_update_time = clock_now - 10;
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(last_error(), 53251);

  // A server the client would cut, an unterminated text, no record or no
  // engine: refused, the values set before stay.
  memset(run_->server, 'a', 300);
  EXPECT_EQ(engine_set_update_options(run_, failsafe_), -1);
  EXPECT_EQ(last_error(), QOR_E_INVALID_ARG);
  // Fills the field to its last byte, which leaves no terminator.
  memset(run_->server, 'a', sizeof run_->server);
  EXPECT_EQ(engine_set_update_options(run_, failsafe_), -1);
  // Makes the record acceptable again, so the refusals that follow come from the missing record
  // and the missing engine.
  run_->server[0] = 0;
  EXPECT_EQ(engine_set_update_options(nullptr, failsafe_), -1);
  ug_zorvs_scanner = nullptr;
  EXPECT_EQ(engine_set_update_options(run_, failsafe_), -1);
  EXPECT_EQ(last_error(), QOR_E_INVALID_ARG);
  ug_zorvs_scanner = instance_;
  EXPECT_EQ(instance_->minimal_update_interval, 3600u);
}

TEST_F(EngineUpdateOptionsSet, PausedUntilAndProcessCancel) {
  u64 end = 1;
  // An end in the future, 1000060 on the test clock, is passed on as it is.
  script->pause_until = static_cast<u32>(clock_now + 60);
  EXPECT_EQ(engine_update_paused_until(&end), 0);
  EXPECT_EQ(end, clock_now + 60);
  // The client still names 999940 as the end, but that lies before the clock, so the engine
  // answers 0 for not paused.
  script->pause_until = static_cast<u32>(clock_now - 60);  // over already
  EXPECT_EQ(engine_update_paused_until(&end), 0);
  EXPECT_EQ(end, 0u);

  // Unlike the overload that takes an instance, which answers 0 when idle, this one fails with
  // 2001.
  EXPECT_EQ(engine_update_cancel(), -1);  // nothing runs
  EXPECT_EQ(last_error(), 2001);
  script->hold_run = true;
  std::thread runner([&] { EXPECT_EQ(Run(), 0); });
  {
    std::unique_lock<std::mutex> hold(script->lock);
    // The cancel succeeds only while a run is going, so the test waits for it to reach the client.
    script->changed.wait(hold, [] { return script->running; });
  }
  EXPECT_EQ(engine_update_cancel(), 0);
  runner.join();
  EXPECT_TRUE(script->cancelled);

  ug_zorvs_scanner = nullptr;
  // Preset to 1 to show that the end is cleared even when the call fails for want of an engine.
  end = 1;
  EXPECT_EQ(engine_update_paused_until(&end), -1);
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(engine_update_cancel(), -1);
  EXPECT_EQ(last_error(), 2001);
  ug_zorvs_scanner = instance_;
}

}  // namespace
