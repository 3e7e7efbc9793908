// The choice of the installation with the newest engine over pairs of a
// data directory with staged packages and a module directory, through the
// real engine.
#include <gtest/gtest.h>

#include "daemon/update/update_run_testutil.h"
#include "update/client/installation_choice.h"
#include "update/client/package_testutil.h"

namespace {

using namespace run_test;

// Each pair is built from real files in the test's own root, so the selection reads versions out
// of modules and packages rather than from values handed to it.
class UpdateChoice : public RunTest {
 protected:
  // A pair with the tree's module files (engine build 100, or build
  // installed when given) and the staged engine packages of the levels.
  UpdateInstallationPair Pair(const std::string &name, int installed,
                              const std::vector<int> &staged_levels, bool refusing_compat) {
    const std::string data = root_->file(name + "_data");
    const std::string modules = root_->file(name + "_modules") + "/";
    fs::create_directories(data + "/updfiles");
    fs::create_directories(modules);
    for (const auto &entry : fs::directory_iterator(tree("/modules")))
      fs::copy_file(entry.path(), modules + entry.path().filename().string());
    // The copied tree already holds build 100. For another build that engine module is removed,
    // and a replacement is generated only when the build is above 0, so 0 leaves a module
    // directory without an engine.
    if (installed != 100) {
      fs::remove(modules + "zm001_64.dat");
      if (installed > 0) {
        EXPECT_EQ(update_test::run({UPD_TEST_PYTHON, "-B", UPD_TEST_UPDPACK, "module-file", "--out",
                                    modules + "zm001_64.dat", "--type", "engine", "--version",
                                    "5.0.0." + std::to_string(installed), "--build",
                                    std::to_string(installed), "--base", "0", "--body", "engine",
                                    "--body-size", "64", "--x64"}),
                  0);
      }
    }
    // In the rows below, staged level n stands for build 100 + 10 * n: levels 0, 1 and 2 offer
    // 100, 110 and 120, and 120 is the expected choice.
    for (int level : staged_levels)
      fs::copy_file(tree("/server/engine64" + std::to_string(level) + ".zup"),
                    data + "/updfiles/engine64" + std::to_string(level) + ".zup");
    // This replaces whatever mod_comp.dat the tree supplied. It must come after the copy loop,
    // because fs::copy_file fails when its target exists.
    if (refusing_compat) write_text(modules + "mod_comp.dat", "# nothing\n");
    UpdateInstallationPair pair{};
    snprintf(pair.data_dir, sizeof pair.data_dir, "%s", data.c_str());
    snprintf(pair.module_dir, sizeof pair.module_dir, "%s", modules.c_str());
    return pair;
  }
};

// With build 200 installed and 110 staged, the installed modules win. The same pair with a
// refusing compatibility file yields the staged 110, so the refusal outweighs the higher version.
TEST_F(UpdateChoice, TheNewestEngineWinsAndTheInstalledOnesOnATie) {
  struct PairSpec {
    int installed;  // the installed engine's build, 0 for none
    std::vector<int> staged;
    bool refusing_compat;
  };
  struct Row {
    const char *name;
    std::vector<PairSpec> pairs;
    int version;
    int chosen;  // the pair, -1 for none
    bool installed;
    const char *text;
  };
  const Row rows[] = {
      {"installed newer than staged", {{200, {0, 1}, false}}, 200, 0, true, "5.0.0.200"},
      {"staged newer than installed", {{100, {0, 1, 2}, false}}, 120, 0, false, "5.0.0.120"},
      {"equal: the installed modules", {{100, {0}, false}}, 100, 0, true, "5.0.0.100"},
      {"a refusing compatibility file leaves the staged", {{200, {0, 1}, true}}, 110, 0, false,
       "5.0.0.110"},
      {"only installed", {{100, {}, false}}, 100, 0, true, "5.0.0.100"},
      {"the same version twice: the first pair", {{100, {}, false}, {0, {0}, false}}, 100, 0, true,
       "5.0.0.100"},
      {"the newer second pair", {{100, {}, false}, {0, {0, 1, 2, 3}, false}}, 130, 1, false,
       "5.0.0.130"},
      {"no engine anywhere", {{0, {}, false}}, -1, -1, false, ""},
  };
  // The counter runs on across all rows, so every pair gets directories of its own and no files
  // remain from an earlier row.
  int round = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<UpdateInstallationPair> pairs;
    for (const PairSpec &spec : row.pairs)
      pairs.push_back(Pair("p" + std::to_string(round++), spec.installed, spec.staged,
                           spec.refusing_compat));
    UpdateInstallationChoice choice;
    // The structure starts filled with a non-zero pattern, so a field the selection forgets to set
    // does not pass as a plausible zero or empty text.
    memset(&choice, 0xAB, sizeof choice);
    // Finding no engine is still a successful call: it returns 0 and reports version -1.
    ASSERT_EQ(upd_select_installation(pairs.data(), static_cast<int>(pairs.size()), &choice), 0);
    EXPECT_EQ(choice.version, row.version);
    // A row without a chosen pair ends here, since -1 must not be used as an index into pairs.
    if (row.chosen < 0) continue;
    const UpdateInstallationPair &chosen = pairs[row.chosen];
    EXPECT_STREQ(choice.path, row.installed ? chosen.module_dir : chosen.data_dir);
    EXPECT_EQ(choice.installed, row.installed ? 1 : 0);
    EXPECT_STREQ(choice.version_text, row.text);
  }
}

}  // namespace
