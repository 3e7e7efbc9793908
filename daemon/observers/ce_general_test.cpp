// The general settings' rules over the in-memory engine: restart delays,
// worker counts and their events, the restricted user, the locale file and
// the worker pool adjustment.
#include "daemon/observers/ce_general.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/scan/scan_workers.h"
#include "ipc/config_rpc.h"
#include "daemon/config/testing/event_records.h"

namespace {

// Checks how a settings snapshot is derived from JSON held by an in-memory engine, and how the
// worker pool and the locale file reader act on their input. The fixture loads this base document
// before each of its tests; With then changes one key and builds a fresh snapshot, so changes add
// up within a test but do not reach the next. Process-wide pointers are swapped for the fixture's
// own during a test and put back afterwards.
const char *kGeneral = R"({
  "sock_path": "/run/trov.sock", "num_thrd_fast": 2, "num_thrd_shared": 1,
  "num_thrd_normal": 3, "restricted_user": "nobody", "restart_ex_unavailable_time_delay": 30,
  "restart_sigerr_time_min_delta": 60, "restart_sigerr_max_count": 5,
  "lang": "C", "language": "en"})";

class General : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = zorvs_itype;
    // A copy, so that a test can flip gui_enabled or use_system_locale without changing the shared
    // record.
    record_ = *itype_record_by_type(ITYPE_TROV);
    zorvs_itype = &record_;
    json_t *doc = json_object();
    json_object_set_new(doc, "daemon",
                        json_pack("{s:{s:o}}", "settings", "general", json_loads(kGeneral, 0, nullptr)));
    json_object_set_new(doc, "runtime",
                        json_pack("{s:{s:{s:{s:i}}}}", "settings", "features", "onaccess",
                                  "enabled", 0));
    // The document has to be in place before the runtime flags attach, since they are read from
    // it.
    fake_engine::Reset(doc);
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_runtime_attach_nowatch();
  }
  void TearDown() override {
    ce_runtime_release();
    rpc_api_destroy();
    zorvs_itype = saved_;
    // PoolFollowsTheCounts points this at a manager on its own stack, which is gone by now.
    ug_scan_thrd_mgr = nullptr;
  }
  // A snapshot of the settings with key set to the JSON text.
  CEGeneral *With(const char *key, const char *json) {
    // The value is JSON text, so a string brings its own quotes, as in "\"2\"". The caller owns
    // the snapshot and gives it back with Unref.
    fake_engine::Set((std::string(kGeneralSettingsPath) + "." + key).c_str(), json);
    return new CEGeneral(kGeneralSettingsPath);
  }

  install_type record_{};
  install_type *saved_ = nullptr;
};

// Delays below 10 are raised to 10, and the window is taken from the raised value: 9 gives 10 and
// 19, while 11 stays and gives 20.
TEST_F(General, RestartDelayHasAFloorAndTheWindowFollows) {
  struct Case {
    const char *delay;
    u32 want_delay;
    u32 want_window;
  } cases[] = {{"0", 10, 19}, {"9", 10, 19}, {"10", 10, 19}, {"11", 11, 20}, {"300", 300, 309}};
  for (const Case &c : cases) {
    CEGeneral *g = With("restart_ex_unavailable_time_delay", c.delay);
    EXPECT_EQ(g->restart_ex_unavailable_time_delay, c.want_delay) << c.delay;
    EXPECT_EQ(g->agent_start_window, c.want_window) << c.delay;
    g->Unref();
  }
}

// A fast or normal count of 0 needs a shared worker to serve that list, so a shared count of 0
// becomes 1. With 0, 4, 3 the shared count stays 4, yet the event for num_thrd_fast is still
// raised.
TEST_F(General, WorkerCountsAndTheirEvents) {
  struct Case {
    int fast, shared, normal;
    u32 want_shared;
    std::vector<std::string> params;  // of the events 0x1510007F, in order
  } cases[] = {
      {2, 0, 3, 0, {}},
      {0, 0, 3, 1, {"num_thrd_fast"}},
      {2, 0, 0, 1, {"num_thrd_normal"}},
      {0, 0, 0, 1, {"num_thrd_normal", "num_thrd_fast"}},
      {0, 4, 3, 4, {"num_thrd_fast"}},
  };
  for (const Case &c : cases) {
    fake_engine::Set("daemon.settings.general.num_thrd_fast", std::to_string(c.fast).c_str());
    fake_engine::Set("daemon.settings.general.num_thrd_normal", std::to_string(c.normal).c_str());
    // Capturing starts before With, because the events are raised while the snapshot is being
    // built.
    event_records::Capture events;
    CEGeneral *g = With("num_thrd_shared", std::to_string(c.shared).c_str());
    EXPECT_EQ(g->num_thrd_shared, c.want_shared);
    EXPECT_EQ(g->num_thrd_fast, static_cast<u32>(c.fast));
    EXPECT_EQ(events.Count(0x1510007F), static_cast<int>(c.params.size()));
    for (const std::string &param : c.params)
      EXPECT_EQ(events.Count(0x1510007F, param.c_str()), 1) << param;
    g->Unref();
  }
}

TEST_F(General, RestrictedUserOnlyWithoutDesktop) {
  CEGeneral *g = new CEGeneral(kGeneralSettingsPath);
  EXPECT_NE(g->uid, -1);
  EXPECT_STREQ(g->user, "nobody");
  EXPECT_NE(g->home, nullptr);
  g->Unref();

  record_.gui_enabled = true;
  g = new CEGeneral(kGeneralSettingsPath);
  EXPECT_EQ(g->uid, -1);
  EXPECT_EQ(g->gid, -1);
  EXPECT_EQ(g->user, nullptr);
  g->Unref();
  record_.gui_enabled = false;

  // On-access scanning keeps only its own agent root.
  fake_engine::Set("runtime.settings.features.onaccess.enabled", "1");
  // Setting the key alone is not enough: the flags were attached without a watch, so they are
  // attached again to take up the new value.
  ce_runtime_release();
  ce_runtime_attach_nowatch();
  g = new CEGeneral(kGeneralSettingsPath);
  EXPECT_NE(g->uid, -1);
  EXPECT_STREQ(g->user, "nobody");
  g->Unref();
}

TEST_F(General, LaterSnapshotsKeepTheUserWhenTheNameNoLongerResolves) {
  CEGeneral *first = new CEGeneral(kGeneralSettingsPath);
  event_records::Capture events;
  // The lookup fails, so the user found by the earlier snapshot is carried over and one event
  // names the unknown user.
  CEGeneral *later = With("restricted_user", R"("nosuchuser7")");
  EXPECT_EQ(later->uid, first->uid);
  EXPECT_STREQ(later->user, "nobody");
  EXPECT_EQ(events.Ids(), std::vector<u32>{0x15100105});
  EXPECT_EQ(events.Count(0x15100105, "nosuchuser7"), 1);
  first->Unref();
  later->Unref();
}

TEST_F(General, SettingsLanguageUnlessTheSystemLocaleIsUsed) {
  CEGeneral *g = new CEGeneral(kGeneralSettingsPath);
  EXPECT_STREQ(g->lang, "C");
  EXPECT_STREQ(g->language, "en");
  EXPECT_STREQ(ce_general_sock_path(g), "/run/trov.sock");
  g->Unref();
  // The document still says "en", but the system locale takes precedence. lang may be null on a
  // machine whose locale is unknown; otherwise it points into the snapshot itself and lives no
  // longer than it.
  record_.use_system_locale = true;
  g = new CEGeneral(kGeneralSettingsPath);
  EXPECT_STREQ(g->language, "");
  if (g->lang) {
    EXPECT_EQ(g->lang, g->lang_buf);
  }
  g->Unref();
}

// The last assignment wins, with or without export, and quotes and a trailing carriage return are
// dropped. LANGUAGE does not count as LANG, and an empty value counts as none.
TEST(LocaleFile, LastLangAssignmentWithoutRunningIt) {
  char path[] = "/tmp/locale_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    const char *text;
    int result;
    const char *lang;
  } cases[] = {
      {"LANG=de_DE.UTF-8\n", 0, "de_DE.UTF-8"},
      {"# comment\nLANGUAGE=fr\nLANG=\"en_GB.UTF-8\"\r\nLC_ALL=C\n", 0, "en_GB.UTF-8"},
      {"LANG=a\nexport LANG='b'\n", 0, "b"},
      {"LANG=$(touch /tmp/locale_test_ran)\n", 0, "$(touch /tmp/locale_test_ran)"},
      {"LC_ALL=C\n", -1, ""},
      {"LANG=\n", -1, ""},
  };
  for (const Case &c : cases) {
    FILE *f = fopen(path, "w");
    fputs(c.text, f);
    fclose(f);
    char out[128] = "";
    EXPECT_EQ(locale_file_lang(path, out, sizeof out), c.result) << c.text;
    EXPECT_STREQ(out, c.lang) << c.text;
  }
  // A shell would have created this file when reading the $(touch ...) case.
  EXPECT_NE(access("/tmp/locale_test_ran", F_OK), 0);
  unlink(path);
  char out[8];
  EXPECT_EQ(locale_file_lang("/nonexistent/locale", out, sizeof out), -1);
}

TEST_F(General, PoolFollowsTheCounts) {
  ScanThreadManager manager;
  scan_workers_init(&manager);
  // Without a manager nothing happens (the first snapshot's case).
  CEGeneral *first = new CEGeneral(kGeneralSettingsPath);
  EXPECT_EQ(scan_threads_adjust(nullptr, first, nullptr), 0);
  ug_scan_thrd_mgr = &manager;
  scan_threads_adjust(nullptr, first, nullptr);
  // The count for a list sits one slot above its number. The shared workers are those of
  // SCAN_LIST_ANY.
  EXPECT_EQ(manager.running[SCAN_LIST_ANY + 1], 1);
  EXPECT_EQ(manager.running[SCAN_LIST_FAST + 1], 2);
  EXPECT_EQ(manager.running[SCAN_LIST_NORMAL + 1], 3);

  // Going from 2 to 5 starts three workers; the step back to 2 stops three.
  CEGeneral *five = With("num_thrd_fast", "5");
  scan_threads_adjust(nullptr, five, first);
  EXPECT_EQ(manager.running[SCAN_LIST_FAST + 1], 5);
  CEGeneral *two = With("num_thrd_fast", "2");
  scan_threads_adjust(nullptr, two, five);
  EXPECT_EQ(manager.running[SCAN_LIST_FAST + 1], 2);
  // The fast count is 2 again in the engine, so this snapshot differs from the last only in a key
  // the pool does not use.
  CEGeneral *other = With("restart_sigerr_max_count", "9");
  scan_threads_adjust(nullptr, other, two);
  EXPECT_EQ(manager.running[SCAN_LIST_ANY + 1], 1);
  EXPECT_EQ(manager.running[SCAN_LIST_FAST + 1], 2);
  EXPECT_EQ(manager.running[SCAN_LIST_NORMAL + 1], 3);
  for (CEGeneral *g : {first, five, two, other}) g->Unref();
  scan_workers_destroy(&manager);
}

// Without readable firmware tables start-up goes on after a warning.
TEST_F(General, AttachWithoutFirmwareTablesWarnsAndGoesOn) {
  static char missing[] = "/nonexistent/firmware";
  // The usual image reader with a path that does not exist, so the read fails.
  const smbios_source no_tables = {smbios_image_read, missing};
  const smbios_source *saved = ce_general_firmware;
  ce_general_firmware = &no_tables;
  event_records::Capture events;
  ce_general_attach();
  ASSERT_NE(ce_general, nullptr);
  CEGeneral *g = ce_general->Get();
  EXPECT_STREQ(ce_general_bios_uuid(g), "");
  g->Unref();
  ASSERT_FALSE(events.Ids().empty());
  // Only the last event is compared, as attaching may raise others first.
  EXPECT_EQ(events.Ids().back(), 0x15100191u);
  EXPECT_EQ(ce_general_print_bios_uuid(), 1);
  ce_general_release();
  EXPECT_EQ(ce_general, nullptr);
  EXPECT_EQ(fake_engine::WatchCount(), 0);
  // The global must not keep pointing at the local no_tables.
  ce_general_firmware = saved;
}

using GeneralDeathTest = General;

TEST_F(GeneralDeathTest, BrokenKeysEndTheProcess) {
  // This style starts the test binary afresh for each child, so SetUp runs there again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Wrong sign, wrong type, null, a fraction, and 4294967296, which is one more than a u32 holds.
  const char *cases[][2] = {
      {"num_thrd_fast", "-1"},       {"num_thrd_normal", "4294967296"}, {"num_thrd_shared", "\"2\""},
      {"restricted_user", "7"},      {"lang", "null"},                  {"restart_sigerr_max_count", "1.5"},
  };
  // EXPECT_EXIT matches its pattern against the child's standard error, so the events have to be
  // written there.
  event_records::print_on_stderr();
  for (const auto &c : cases) {
    // With runs only in the child, so a broken key does not carry over to the next case.
    EXPECT_EXIT(With(c[0], c[1])->Unref(), testing::ExitedWithCode(70),
                std::string("event 0x1510017C [^\n]*daemon\\.settings\\.general\\.") + c[0])
        << c[0];
  }
  fake_engine::Remove("daemon.settings.general.restart_sigerr_time_min_delta");
  EXPECT_EXIT(new CEGeneral(kGeneralSettingsPath), testing::ExitedWithCode(70),
              "event 0x1510017C [^\n]*restart_sigerr_time_min_delta");
}

}  // namespace
