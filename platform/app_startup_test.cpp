/*
 * Checks what app_startup leaves behind: globals, environment, signal handler and the module
 * wrappers it asks for. These are process-wide, so each start-up runs in its own in_fresh_process
 * call, whose lambda returns a text of failures, empty when everything matched. Recording hooks
 * stand in for the real wrapper creators and store their arguments in "recorded", which the expect
 * functions read in that same process.
 */
#include "platform/app_startup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/daemon_globals.h"
#include "platform/eapi.h"
#include "platform/event_log.h"
#include "platform/install_testutil.h"
#include "platform/module_wrappers.h"
#include "platform/translate.h"

namespace {

using install_test::bytes_of;
using install_test::expect_eq;
using install_test::in_fresh_process;
using install_test::InstallRoot;
using install_test::make_pkgid;

// A null new action makes sigaction only report the current one, so looking does not disturb the
// handler.
void *segv_handler() {
  struct sigaction current;
  sigaction(SIGSEGV, nullptr, &current);
  return reinterpret_cast<void *>(current.sa_sigaction);
}

// Whether start-up put a crash handler in place of the one before it (the
// sanitizers install their own).
template <typename Start>
bool arms_crash_dumps(Start start) {
  // Compared with the earlier handler and not with the default, as a handler may already be in
  // place before start-up.
  void *before = segv_handler();
  start();
  return segv_handler() != before;
}

// Wrapper creators that record what start-up asked of them.
enum : int { MODULE_ID_TRANSLATOR = 18, MODULE_ID_PELAR = 30, MODULE_ID_CONFENG = 38 };

struct recorded_wrapper {
  int module_id;
  bool created;
  std::string dir;
  std::string fallback_dir;
};

// The row order is tied to kRecorder: record_wrapper<0> fills the translator row, <1> confeng and
// <2> pelar. Reordering one without the other would credit calls to the wrong module.
recorded_wrapper recorded[] = {
    {MODULE_ID_TRANSLATOR, false, "", ""},
    {MODULE_ID_CONFENG, false, "", ""},
    {MODULE_ID_PELAR, false, "", ""},
};

template <int Index>
void record_wrapper(const char *dir, const char *fallback_dir) {
  // The hooks are called with two directories and no context, so the row is fixed at compile time
  // by Index. Null becomes "<null>", because a std::string must not be built from a null pointer.
  recorded[Index].created = true;
  recorded[Index].dir = dir ? dir : "<null>";
  recorded[Index].fallback_dir = fallback_dir ? fallback_dir : "<null>";
}

// Serves by its address: expect_all_wrappers checks that start-up stored this very function in the
// global hook.
u32 no_module_list(void *) { return 7000; }

const module_wrapper_hooks kRecorder = {record_wrapper<0>, record_wrapper<1>, record_wrapper<2>,
                                        no_module_list};
// Every fresh process of the tests starts with the recorder installed.
[[maybe_unused]] const bool recorder_installed = (module_wrappers_set(&kRecorder), true);

// "" when the wrapper of module_id records dir and fallback ("<none>" for
// no wrapper).
std::string expect_wrapper(int module_id, const std::string &dir, const std::string &fallback) {
  for (const recorded_wrapper &w : recorded) {
    if (w.module_id != module_id) continue;
    if (!w.created) return expect_eq("wrapper " + std::to_string(module_id), "<none>", dir);
    return expect_eq("module dir", w.dir, dir) + expect_eq("fallback dir", w.fallback_dir, fallback);
  }
  return "unknown module\n";
}

std::string expect_all_wrappers(const std::string &dir, const std::string &fallback) {
  // The texts are joined and not returned at the first mismatch, so one run names every wrapper
  // that is wrong.
  std::string failure = expect_wrapper(MODULE_ID_TRANSLATOR, dir, fallback) +
                        expect_wrapper(MODULE_ID_CONFENG, dir, fallback) +
                        expect_wrapper(MODULE_ID_PELAR, dir, fallback);
  if (zorvs_app_pelar_update_module_list != no_module_list) failure += "module-list hook not set\n";
  return failure;
}

class AppStartup : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(install_.slot(INSTALL_DIR_EDUMP));
    // This package id is what lets InstalledProgram expect the ITYPE_TROV record.
    install_.write_info("pkgid", bytes_of(make_pkgid("TROV", 5)));
  }
  InstallRoot install_;
};

TEST_F(AppStartup, InstalledProgram) {
  install_.write_info("bp", "2");
  const std::string root = install_.root();
  in_fresh_process([&] {
    const bool armed =
        arms_crash_dumps([&] { app_startup("/prog", 1, 1, root.c_str(), nullptr, 0); });
    std::string failure;
    if (!zorv_event_log) failure += "no event log\n";
    // Asked with a null root, yet the paths below must begin with the test's root: the table built
    // during start-up is the one handed back.
    const install_dirs *dirs = install_dirs_get(1, nullptr);
    if (!dirs) return failure + "no install table\n";
    failure += expect_eq("table", dirs->slot[INSTALL_DIR_BIN], root + "/opt/zorv/trov/bin");
    failure += expect_eq("daemon", uu_daemon_filename ? uu_daemon_filename : "<null>",
                         root + "/opt/zorv/trov/sbin/trov_daemon");
    if (uu_check_version != 0x10205) failure += "IPC version not set\n";
    if (zorvs_itype != itype_record_by_type(ITYPE_TROV)) failure += "record not selected\n";
    failure += expect_eq("name", translate_ids("IDUS_N|${ProductName}"), "Zorv Trove Cache");
    if (zorvs_get_app_name != eapi_get_app_name || zorvs_get_os_version != eapi_get_os_version)
      failure += "callbacks not installed\n";
    if (!armed) failure += "crash dumps not armed\n";
    return failure +
           expect_all_wrappers(root + "/var/opt/zorv/trov/lib", root + "/opt/zorv/trov/lib");
  });
}

TEST_F(AppStartup, ModuleDirectoryOverride) {
  const std::string root = install_.root();
  // Only the first directory is replaced; the fallback stays the install's own lib directory.
  in_fresh_process([&] {
    app_startup("prog", 0, 1, root.c_str(), "/modules", 0);
    return expect_all_wrappers("/modules", root + "/opt/zorv/trov/lib");
  });
}

TEST(AppStartupWithoutInstall, RunsOnWithoutTableOrRecord) {
  // Built with false, this root yields no install table. The package id is written all the same,
  // to show that it does not lead to a record when the table is missing.
  InstallRoot no_daemon(false);
  no_daemon.write_info("pkgid", bytes_of(make_pkgid("TROV", 5)));
  // The cast gives both list elements the type const char *, without which the loop's list could
  // not be deduced from nullptr and a literal.
  for (const char *module_dir : {static_cast<const char *>(nullptr), "/modules"})
    in_fresh_process([&] {
      app_startup("prog", 1, 1, no_daemon.root().c_str(), module_dir, 0);
      std::string failure;
      if (zorvs_itype) failure += "record selected without install table\n";
      if (uu_daemon_filename) failure += "daemon path set\n";
      if (uu_check_version != 0x10205) failure += "IPC version not set\n";
      if (zorvs_get_veltra_app_type != eapi_get_veltra_app_type) failure += "no callbacks\n";
      if (module_dir) return failure + expect_all_wrappers("/modules", "<null>");
      // With neither a table nor a module directory no creator may run; the confeng row stands for
      // all three.
      return failure + expect_wrapper(MODULE_ID_CONFENG, "<none>", "");
    });
}

TEST_F(AppStartup, CrashDumpFlag) {
  const struct {
    const char *flag;  // NULL: no flag file
    int crash_dumps;
    bool armed;
  } cases[] = {
      {"1", 1, true},   {"2\n", 1, true},    {"0", 1, false}, {"", 1, false},
      {"x1", 1, false}, {nullptr, 1, false}, {"1", 0, false},
  };
  for (const auto &c : cases) {
    // The install root is shared by all the cases, so the flag file of the previous one has to go,
    // above all for the case that expects none.
    std::filesystem::remove(install_.info() + "/bp");
    if (c.flag) install_.write_info("bp", c.flag);
    in_fresh_process([&] {
      const bool armed = arms_crash_dumps(
          [&] { app_startup("prog", 0, c.crash_dumps, install_.root().c_str(), nullptr, 0); });
      return armed == c.armed ? "" : std::string("flag ") + (c.flag ? c.flag : "<none>") + "\n";
    });
  }
}

// Both variables are set inside the fresh process, so the first half's TMPDIR cannot affect the
// second. With "/b" present it stays; with TMPDIR unset, "/a" from ZORVS_TMPDIR takes its place.
TEST_F(AppStartup, ProductTemporaryDirectoryNeverReplacesTmpdir) {
  const std::string root = install_.root();
  in_fresh_process([&] {
    setenv("ZORVS_TMPDIR", "/a", 1);
    setenv("TMPDIR", "/b", 1);
    app_startup("prog", 0, 0, root.c_str(), nullptr, 0);
    std::string failure = expect_eq("TMPDIR", getenv("TMPDIR"), "/b");
    return failure;
  });
  in_fresh_process([&] {
    setenv("ZORVS_TMPDIR", "/a", 1);
    unsetenv("TMPDIR");
    app_startup("prog", 0, 0, root.c_str(), nullptr, 0);
    const char *tmp = getenv("TMPDIR");
    return expect_eq("TMPDIR", tmp ? tmp : "<unset>", "/a");
  });
}

}  // namespace
