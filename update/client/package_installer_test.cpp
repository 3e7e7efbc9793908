// Package chains installed through an engine whose package step copies a
// payload onto a base of the build the payload names: which levels join a
// chain, where the file name comes from, cancellation, the engine's
// refusal, and the base files of reverse packages.
#include "update/client/package_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "update/client/module_set_journal.h"
#include "update/client/package_testutil.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"

namespace {

namespace fs = std::filesystem;
using update_test::make_package;
using update_test::read_text;
using update_test::Signing;
using update_test::TempDir;
using update_test::write_text;

// Payloads and module files: "build=N\nbase=M\n..." lines.
u64 field(const std::string &path, const std::string &name) {
  // A missing field reads as 0, so a file without a "build=" line counts as build 0.
  const std::string text = read_text(path);
  const size_t at = text.find(name + "=");
  return at == std::string::npos ? 0 : strtoull(text.c_str() + at + name.size() + 1, nullptr, 10);
}

// When set, the fake engine cancels this installer after a package step. That places the
// cancellation at a known point without a second thread.
PackageInstaller *cancel_after_apply = nullptr;
// Its address serves as the non-null engine handle; the value is not read.
int engine_token;

// The entries are matched by position, so the null ones must stay to keep the later functions in
// their slots.
const UpdateEngineOps kCopyEngine = {
    [](const char *dir, const char *) -> UpdateEngine * {
      return fs::is_directory(dir) ? reinterpret_cast<UpdateEngine *>(&engine_token) : nullptr;
    },
    [](UpdateEngine *) {},
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](UpdateEngine *, const char *type, u32 *number, u32 *platform) {
      int is64 = 0;
      if (!upd_module_type(type, &is64, number)) return 2;
      *platform = is64;
      return 0;
    },
    // Builds of 1000 and above are refused.
    [](UpdateEngine *, const UpdateCompatEntry *, int, UpdateCompatEntry *offered, int count) {
      for (int i = 0; i < count; ++i) offered[i].accepted = offered[i].build < 1000;
      return 0;
    },
    [](UpdateEngine *, const char *base, const char *payload, const char *output, u32) {
      // Fails when the payload names another base than the file it is applied to, so a wrongly
      // joined chain shows up as an engine error. The output is the payload's own text, and its
      // build line then serves as the base of the next step.
      if (field(payload, "base") != field(base, "build")) return 6001;
      write_text(output, read_text(payload));
      if (cancel_after_apply) cancel_after_apply->Cancel();
      return 0;
    },
};

class UpdateInstallChains : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake engine is set before the context is created, so the whole test runs against it.
    upd_set_engine_ops(&kCopyEngine);
    cancel_after_apply = nullptr;
    const std::string data = dir_.file("data");
    modules_ = dir_.file("modules") + "/";
    fs::create_directories(data);
    fs::create_directories(modules_);
    context_ = upd_engine_create(data.c_str(), modules_.c_str(), "1.0.0.5", "morv", 1);
    ASSERT_NE(context_, nullptr);
    fs::create_directories(context_->update_dir);
    options_ = std::make_unique<UpdateOptions>();
    *options_ = UpdateOptions{};
    options_->size = sizeof(UpdateOptions);
    context_->options = options_.get();
  }
  void TearDown() override {
    // The installer is unloaded while the engine functions are still set, because Unload calls
    // through them. They are cleared last.
    context_->installer.Unload();
    upd_engine_destroy(context_);
    upd_set_engine_ops(nullptr);
  }
  // A signed package of type at level in the update list, built on base.
  void Level(CListBase *list, const std::string &type, int level, u64 build, u64 base,
             const std::string &filename = "zm001_64.dat", u32 flags = COMPONENT_TO_INSTALL) {
    // Build and base are written both into the payload, which the fake engine reads, and into the
    // header, which the installer reads. The two sides therefore agree on how levels join.
    const std::string name = type + std::to_string(level);
    const std::string path = dir_.file(name + "-" + std::to_string(build) + ".zup");
    ASSERT_TRUE(make_package(path,
                             "build=" + std::to_string(build) + "\nbase=" + std::to_string(base) +
                                 "\nlevel=" + std::to_string(level) + "\n",
                             Signing::kUpdate,
                             {"--set", "type=" + type, "--set", "build=" + std::to_string(build),
                              "--set", "base=" + std::to_string(base), "--set", "platform=x64",
                              "--set", "filename=" + filename}));
    _COMPONENT_INFO r{};
    snprintf(r.name, sizeof r.name, "%s", name.c_str());
    snprintf(r.type, sizeof r.type, "%s", type.c_str());
    r.file = path;
    r.level = level;
    r.build = build;
    r.base = static_cast<i32>(base);
    r.flags = flags;
    r.category = COMPONENT_CATEGORY_MODULE;
    // The list grows by one, and the new record goes into its last slot.
    const long at = list->GetSize();
    list->SetSize(at + 1);
    (*list)[at] = r;
  }
  // Runs with loader_first on and cleanup not skipped. The tests add no "loader64" entry, so the
  // loader step finds nothing to do.
  int Install(CListBase *update, CInstalledList *installed, int direct = 0) {
    int engine_error = 0;
    return context_->installer.InstallPackages(context_, update, &context_->lists.continuous, 0,
                                               installed, &engine_error, 1, 0, direct);
  }
  // Leaves out the lock file, which may lie in the directory without any module having been
  // installed.
  std::set<std::string> Modules() const {
    std::set<std::string> out;
    for (const auto &entry : fs::directory_iterator(modules_))
      if (entry.is_regular_file() && entry.path().filename() != kModuleLockName)
        out.insert(entry.path().filename());
    return out;
  }

  TempDir dir_;
  std::string modules_;
  UpdateContext *context_ = nullptr;
  std::unique_ptr<UpdateOptions> options_;
};

// In the first row the builds are 100, 110, 120 and 130, but level 2 names base 5, so the result
// stays at 110. In the second, eleven levels run from 100 to 200, and the chain ends at level 9
// with 190.
TEST_F(UpdateInstallChains, LevelsJoinWhileTheirBaseIsTheBuildReached) {
  const struct {
    const char *what;
    int levels;              // 0 .. levels-1, each 10 above the last
    int wrong_base_level;    // this level names another base (0: none)
    u64 installed_build;
  } rows[] = {
      {"a base mismatch at level 2 stops after level 1", 4, 2, 110},
      {"ten levels are applied, an eleventh never looked for", 11, 0, 190},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    CUpdateList update;
    for (int level = 0; level < row.levels; ++level) {
      const u64 build = 100 + 10 * level;
      const u64 base = level == row.wrong_base_level && level ? 5 : (level ? build - 10 : 0);
      Level(&update, "engine64", level, build, base);
    }
    CInstalledList installed;
    installed.AddModule("engine64");
    EXPECT_EQ(Install(&update, &installed), 0);
    EXPECT_EQ(field(modules_ + "zm001_64.dat", "build"), row.installed_build);
    EXPECT_EQ(installed[0].version, row.installed_build);
    // A finished entry must carry both done flags, not just one of them.
    EXPECT_EQ(installed[0].flags & 0xA, 0xA);
    struct stat st;
    ASSERT_EQ(stat((modules_ + "zm001_64.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// The chain starts from old.dat at build 100, copied and not unpacked. The increment from 100 to
// 110 names zm007_64.dat, so the result gets that name and old.dat stays unchanged.
TEST_F(UpdateInstallChains, AnInstalledFileTakesItsNameFromTheFirstIncrement) {
  write_text(modules_ + "old.dat", "build=100\n");
  CUpdateList update;
  _COMPONENT_INFO installed_file{};
  snprintf(installed_file.name, sizeof installed_file.name, "engine640");
  snprintf(installed_file.type, sizeof installed_file.type, "engine64");
  installed_file.file = (modules_ + "old.dat");
  installed_file.build = 100;
  installed_file.category = COMPONENT_CATEGORY_MODULE;
  installed_file.flags = COMPONENT_MODULE_FILE | COMPONENT_TO_INSTALL;
  update.SetSize(1);
  update[0] = installed_file;
  Level(&update, "engine64", 1, 110, 100, "zm007_64.dat");
  CInstalledList installed;
  installed.AddModule("engine64");
  EXPECT_EQ(Install(&update, &installed), 0);
  EXPECT_EQ(field(modules_ + "zm007_64.dat", "build"), 110u);
  EXPECT_EQ(read_text(modules_ + "old.dat"), "build=100\n");
}

// Failures at different stages must leave the module directory empty, even when another type was
// already finished in "temp".
TEST_F(UpdateInstallChains, FailuresCommitNothing) {
  const struct {
    const char *what;
    u64 archives_build;
    const char *archives_file;
    bool drop_engine_level0;
    bool cancel;
    int result;
  } rows[] = {
      {"cancelled between two types", 60, "zm002_64.dat", false, true, 8453},
      {"the engine accepts none", 1060, "zm002_64.dat", false, false, 4357},
      {"no level 0", 60, "zm002_64.dat", true, false, 4354},
      {"a file name with a path", 60, "../zm002_64.dat", false, false, 4114},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    CUpdateList update;
    Level(&update, "archives64", 0, row.archives_build, 0, row.archives_file);
    // With an archives build of 60 the engine chain is level 0 at 100 and level 1 from 100 to 110.
    // Leaving out level 0 leaves an increment with nothing to start from.
    if (!row.drop_engine_level0) Level(&update, "engine64", 0, row.archives_build + 40, 0);
    Level(&update, "engine64", 1, row.archives_build + 50, row.archives_build + 40);
    CInstalledList installed;
    installed.AddModule("engine64");
    installed.AddModule("archives64");
    cancel_after_apply = row.cancel ? &context_->installer : nullptr;
    EXPECT_EQ(Install(&update, &installed), row.result);
    EXPECT_TRUE(Modules().empty());
  }
}

// The installed module has build 90, and the reverse package leads from 90 back to 80. The run
// answers 20483 for nothing to install, yet one file of build 80 must appear in "base_nonzups".
TEST_F(UpdateInstallChains, NothingToInstallStillRefreshesReverseBaseFiles) {
  write_text(modules_ + "zm001_64.dat", "build=90\n");
  _COMPONENT_INFO module{};
  snprintf(module.type, sizeof module.type, "engine64");
  module.file = (modules_ + "zm001_64.dat");
  module.build = 90;
  module.flags = COMPONENT_MODULE_FILE;
  context_->packages.installed_modules.SetSize(1);
  context_->packages.installed_modules[0] = module;
  Level(&context_->lists.reverse, "engine64", 0, 80, 90);
  CUpdateList update;
  CInstalledList installed;
  installed.AddModule("engine64");
  installed[0].flags = INSTALLED_NOTHING_TO_DO;
  EXPECT_EQ(Install(&update, &installed), 20483);
  std::vector<std::string> bases;
  for (const auto &entry : fs::directory_iterator(std::string(context_->update_dir) + "base_nonzups"))
    bases.push_back(entry.path().filename());
  ASSERT_EQ(bases.size(), 1u);
  // The random part of the name is left out of the check; platform 1, module id 3 and level 0 are
  // fixed.
  EXPECT_EQ(bases[0].rfind("1_3_0_qor", 0), 0u) << bases[0];
  EXPECT_EQ(field(std::string(context_->update_dir) + "base_nonzups/" + bases[0], "build"), 80u);
}

// Collected in a global because the callback is a plain function; the test clears it before use.
std::vector<std::pair<int, i64>> progress;
long record_progress(int kind, void *data, void *) {
  if (kind == UPDATE_KIND_PROGRESS || kind == UPDATE_KIND_INSTALL_PROGRESS)
    progress.emplace_back(kind, static_cast<UpdateProgress *>(data)->amount);
  return 0;
}

TEST_F(UpdateInstallChains, ProgressAndTheProgramsOwnComponent) {
  progress.clear();
  options_->callback = record_progress;
  // Service id and language have to fit the component name "morv_UNIX64_1033" used below, since
  // the installer looks the product up by name.
  snprintf(options_->service_id, sizeof options_->service_id, "morv");
  options_->language = 1033;
  CUpdateList update;
  Level(&update, "engine64", 0, 100, 0);
  Level(&update, "archives64", 0, 60, 0, "zm002_64.dat");
  CInstalledList installed;
  installed.AddModule("engine64");
  installed.AddModule("archives64");
  EXPECT_EQ(Install(&update, &installed), 0);
  // First comes one progress call with the two pending entries, then one install call with amount
  // 1 for each finished type.
  EXPECT_EQ(progress, (std::vector<std::pair<int, i64>>{{2, 2}, {3, 1}, {3, 1}}));

  // A wanted program component goes to the program-component manager,
  // which has no installer here: its answer 3 in the high 16 bits.
  _COMPONENT_INFO own{};
  snprintf(own.name, sizeof own.name, "morv_UNIX64_1033");
  // The program category keeps this record out of the check that wanted modules have a new file,
  // which would otherwise fail the install.
  own.category = COMPONENT_CATEGORY_PROGRAM;
  own.flags = COMPONENT_TO_INSTALL;
  update.SetSize(update.GetSize() + 1);
  update[update.GetSize() - 1] = own;
  // The first install marked both entries done. Without this reset nothing would be pending, and
  // the run would return before it reached the program component.
  installed[0].flags = installed[1].flags = 0;
  EXPECT_EQ(Install(&update, &installed), 3 << 16);
}

}  // namespace
