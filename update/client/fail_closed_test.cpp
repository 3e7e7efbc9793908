// The update client's entry points called without a context: each gives
// its answer for that case, reports nothing as done, asks the host nothing
// and makes no system call, so no file is read, written or created.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "platform/host_callbacks.h"
#include "platform/no_syscall_testutil.h"
#include "update/client/update_channel.h"
#include "update/client/update_context.h"
#include "update/client/update_pause.h"

namespace fs = std::filesystem;

namespace {

// Calls each entry point in a table without its context or document, gathers the answers in
// Outputs while system calls are barred, and compares them with the expected ones afterwards. The
// rows share one Inputs whose options, callback and directories are filled in, so a refusal comes
// from the missing context and not from missing options. accepting_host counts its calls in
// host_calls, and the test directory is listed before and after.
int host_calls = 0;

// A host that would accept everything it is asked.
long accepting_host(int, void *, void *) {
  ++host_calls;
  return 8192;
}

struct Inputs {
  UpdateOptions options;
  MirrorSettings mirror;
  BackupSettings settings;
};

constexpr size_t kMaxRows = 32;

struct Outputs {
  long values[kMaxRows];
  int run_flags;
  int host_calls;
};

struct Row {
  const char *name;
  long (*call)(Inputs &in, Outputs &out);
  long expected;
};

const Row kRows[] = {
    {"upd_engine_run",
     [](Inputs &in, Outputs &out) -> long {
       // -1 is a marker: the check for 0 at the end passes only if the call itself wrote
       // run_flags.
       out.run_flags = -1;
       return upd_engine_run(nullptr, &in.options, &out.run_flags);
     },
     12289},
    {"upd_set_channel",
     [](Inputs &in, Outputs &) -> long { return upd_set_channel(nullptr, &in.options, 1); }, 4865},
    {"upd_pause_query",
     [](Inputs &, Outputs &) -> long {
       u32 until = 0;
       return upd_pause_query(nullptr, &until);
     },
     0},
    {"upd_pause_clear", [](Inputs &, Outputs &) -> long { return upd_pause_clear(nullptr); }, 4865},
    {"upd_rollback",
     [](Inputs &, Outputs &) -> long { return upd_rollback(nullptr, 2000000000u); }, 4865},
    {"upd_backup_modules", [](Inputs &, Outputs &) -> long { return upd_backup_modules(nullptr); },
     4865},
    // Without a document the defaults are all there is to load.
    {"upd_plugin_settings_load",
     [](Inputs &in, Outputs &) -> long { return upd_plugin_settings_load(&in.settings, nullptr); },
     1},
    {"upd_plugin_settings_save",
     [](Inputs &in, Outputs &) -> long { return upd_plugin_settings_save(&in.settings, nullptr); },
     0},
};
// The loop in the test stores values[i] for each row with no bounds check, so more than 32 rows
// would write past the array.
static_assert(std::size(kRows) <= kMaxRows);

// One string per entry, its path plus its size or "dir", kept in a set so that two listings
// compare equal whatever order the iterator went in.
std::set<std::string> tree_of(const fs::path &dir) {
  std::set<std::string> entries;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    entries.insert(e.path().string() + " " +
                   (e.is_regular_file() ? std::to_string(e.file_size()) : "dir"));
  return entries;
}

class UpdateClientWithoutContext : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it can't be a string constant.
    char dir_template[] = "/tmp/update_no_context.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    fs::create_directories(dir_ / "data" / "updfiles");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(UpdateClientWithoutContext, EveryEntryPointFailsClosedWithoutTouchingAFile) {
  auto in = std::make_unique<Inputs>();
  std::memset(&in->options, 0, sizeof in->options);
  std::memset(&in->mirror, 0, sizeof in->mirror);
  in->mirror.enabled = 1;
  in->mirror.callback = accepting_host;
  // This directory is not created, so a mirror made by one of the calls would show as a new entry
  // in the tree.
  std::strcpy(in->mirror.directory, (dir_ / "mirror").c_str());
  in->options.size = sizeof(UpdateOptions);
  in->options.option_bits = 0x28;
  in->options.reserved1 = 1024;
  std::strcpy(in->options.service_id, "morv");
  std::strcpy(in->options.server, "127.0.0.1");
  std::strcpy(in->options.user, "updater");
  std::strcpy(in->options.password, "secret");
  in->options.mirror = &in->mirror;
  in->options.callback = accepting_host;
  std::strcpy(in->options.data_dir, (dir_ / "data").c_str());
  in->options.language = 1033;
  in->settings = {2, 1, 0, 0};
  const std::set<std::string> before = tree_of(dir_);

  Outputs out;
  // Answers are only recorded in here, as a failing expectation would print and so make a system
  // call itself. ASSERT ends the test before an unfilled out is read.
  ASSERT_TRUE(no_syscall::run(&out, [&in](Outputs *o) {
    for (size_t i = 0; i < std::size(kRows); ++i) o->values[i] = kRows[i].call(*in, *o);
    upd_engine_cancel(nullptr);
    upd_engine_destroy(nullptr);
    // Taken last, so the count covers cancel and destroy too, which have no row in the table.
    o->host_calls = host_calls;
  })) << "an entry point made a system call";

  for (size_t i = 0; i < std::size(kRows); ++i)
    EXPECT_EQ(out.values[i], kRows[i].expected) << kRows[i].name;
  EXPECT_EQ(out.run_flags, 0) << "a failed run reports no work";
  EXPECT_EQ(out.host_calls, 0);
  EXPECT_EQ(tree_of(dir_), before);
}

}  // namespace
