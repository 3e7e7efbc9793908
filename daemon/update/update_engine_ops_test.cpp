// The update client's questions about module files answered by the real
// engine: the build's signed loader image loaded from a copy of the test
// update tree's module directory, with its stand-in module files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/update/update_engine_ops.h"
#include "update/client/component_lists.h"
#include "update/client/module_verifier.h"
#include "update/client/update_context.h"
#include "update/client/update_package.h"

namespace {

namespace fs = std::filesystem;

// Runs the update client's listing, verification, compatibility and package choice against a real
// loader image. The fixture gives each test a private copy of the module directory and fills the
// client's operations slot, which is emptied again afterwards. Most tests go through the client's
// own lists and verifier, while one calls the operations table directly with an engine it loads
// and unloads itself. Tests add, replace or remove files in their copy and leave the shared test
// tree as it was.
std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class UpdateEngineThroughHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(UPDATE_TEST_UNSIGNED_REASON) != "") {
      // The skip leaves SetUp before root_ is set and the test body is not run, but TearDown still
      // is.
      GTEST_SKIP() << "no signed modules or packages: " << UPDATE_TEST_UNSIGNED_REASON;
    }
    char tmpl[] = "/tmp/update_engine_ops.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The ending slash lets tests append a file name directly.
    modules_ = root_ + "/modules/";
    // Without the recursive option only the files directly in the source directory are copied, not
    // those of its subdirectories.
    fs::copy(std::string(UPDATE_TEST_TREE) + "/modules", modules_);
    // The mapping directory is taken once per process: one that outlives the tests.
    setenv("MODMAPDIR", UPDATE_TEST_MODMAPDIR, 1);
    update_engine_ops_install();
  }
  void TearDown() override {
    // The slot is global to the process, so it is emptied to keep one test's setting from reaching
    // the next.
    upd_set_engine_ops(nullptr);
    std::error_code ignored;
    // An empty root_ means SetUp stopped before making a directory. The error_code overload keeps
    // a failed removal from throwing out of the teardown.
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  std::string server(const std::string &name) const {
    return std::string(UPDATE_TEST_TREE) + "/server/" + name;
  }
  _COMPONENT_INFO record(const std::string &file, u32 flags) const {
    // Value initialization leaves the other fields at their defaults, so a verdict can depend only
    // on the file and the flags set here.
    _COMPONENT_INFO r{};
    r.file = file;
    r.flags = flags;
    return r;
  }

  std::string root_, modules_;
};

TEST_F(UpdateEngineThroughHost, DescribesTheLoaderImageAndTheStandInModuleFiles) {
  // Three entries that must not be listed: a module-like name with foreign content, a directory
  // with a module-like name, and an empty file with another kind of name.
  write_text(modules_ + "zm009_64.dat", "not a module file");
  fs::create_directory(modules_ + "zm010_64.dat");
  write_text(modules_ + "other.dat", "");
  CLocalList list;
  upd_local_modules(&list, modules_.c_str());

  struct Row {
    std::string name, type, version;
    u64 build;
    int platform;
    bool operator==(const Row &o) const {
      return name == o.name && type == o.type && version == o.version && build == o.build &&
             platform == o.platform;
    }
  };
  std::vector<Row> rows;
  for (int i = 0; i < list.Count(); ++i) {
    const _COMPONENT_INFO &r = list[i];
    EXPECT_EQ(r.flags & COMPONENT_MODULE_FILE, COMPONENT_MODULE_FILE) << r.name;
    EXPECT_EQ(r.category, COMPONENT_CATEGORY_MODULE) << r.name;
    rows.push_back({r.name, r.type, r.version, r.build, r.platform});
  }
  // Sorting by name makes the comparison independent of the order in which the directory was read.
  std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.name < b.name; });
  // Comparing the whole vector also proves that the three extra entries were left out. Each
  // expected name is the type with a 0 after it, so engine64 gives engine640.
  const std::vector<Row> expected = {
      {"archives640", "archives64", "1.0.0.50", 50, 1},
      {"cleaner0", "cleaner", "1.0.0.7", 7, 0},
      {"engine640", "engine64", "5.0.0.100", 100, 1},
      {"loader640", "loader64", "trov loader " TROV_VERSION, 1, 1},  // the image itself
  };
  // The lambda runs only when the expectation fails, and then prints the rows actually found.
  EXPECT_TRUE(rows == expected) << [&] {
    std::string text;
    for (const Row &r : rows)
      text += r.name + " " + r.type + " " + r.version + " " + std::to_string(r.build) + " " +
              std::to_string(r.platform) + "\n";
    return text;
  }();

  u64 build = 0;
  char text[32];
  EXPECT_EQ(upd_engine_build_in(modules_.c_str(), &build, text, sizeof text), 9);
  EXPECT_STREQ(text, "5.0.0.100");
  EXPECT_EQ(build, 100u);

  // Without the loader image no engine loads and nothing is described.
  fs::remove(modules_ + "zm000_64.dat");
  CLocalList none;
  EXPECT_EQ(upd_local_modules(&none, modules_.c_str()), 0);
  EXPECT_EQ(none.Count(), 0);
}

TEST_F(UpdateEngineThroughHost, VerifierOpensModuleFilesAndChecksPackageSignatures) {
  // This file exists but holds no module, while zm404_64.dat below is never created; both must be
  // refused.
  write_text(modules_ + "zm009_64.dat", "not a module file");
  CModuleVerifier verifier;
  ASSERT_TRUE(verifier.Open(modules_.c_str()));
  const struct {
    std::string file;
    u32 flags;
    bool accepted;
  } rows[] = {
      {modules_ + "zm001_64.dat", COMPONENT_MODULE_FILE, true},
      {modules_ + "zm000_64.dat", COMPONENT_MODULE_FILE, true},
      {modules_ + "zm009_64.dat", COMPONENT_MODULE_FILE, false},
      {modules_ + "zm404_64.dat", COMPONENT_MODULE_FILE, false},
      {server("engine641.zup"), 0, true},
      {server("loader640.zup"), 0, true},
      {server("cleaner0.zup"), 0, false},  // signed by a key no root certifies
      {modules_ + "zm001_64.dat", 0, false},  // a module file is no package
  };
  // The flags choose the check: zm001_64.dat passes as a module file and fails with flags 0, where
  // a package is expected.
  for (const auto &row : rows)
    EXPECT_EQ(verifier.Verify(record(row.file, row.flags)), row.accepted) << row.file;

  CModuleVerifier no_engine;
  // The loader image lies in the modules subdirectory, not in root_, so Open fails. The verifier
  // must then refuse even a file that the opened one accepted.
  EXPECT_FALSE(no_engine.Open(root_.c_str()));
  EXPECT_FALSE(no_engine.Verify(record(modules_ + "zm001_64.dat", COMPONENT_MODULE_FILE)));
}

TEST_F(UpdateEngineThroughHost, InstalledModulesPassTheCompatibilityFile) {
  CLocalList installed;
  installed.LoadLocal(modules_.c_str());
  // The four are the loader, engine, archives and cleaner modules; the rows below depend on their
  // builds 1, 100, 50 and 7.
  ASSERT_EQ(installed.Count(), 4);
  const std::string compat = modules_ + "mod_comp.dat";
  // Each line of the text holds a type id, a platform, and the lowest and highest build allowed,
  // both included: "6 0 7 7" admits cleaner build 7, and "4 1 0 50" admits archives build 50. An
  // installed module without a line for its id and platform fails the check, as does a line with a
  // number missing.
  const struct {
    const char *what;
    const char *text;  // null: no compatibility file
    bool accepted;
  } rows[] = {
      {"no file", nullptr, true},
      {"every module in range", "1 1 1 1\n3 1 100 200\n4 1 0 50\n6 0 7 7\n", true},
      {"engine above its range", "1 1 1 1\n3 1 101 200\n4 1 0 50\n6 0 7 7\n", false},
      {"cleaner not listed", "1 1 1 1\n3 1 100 200\n4 1 0 50\n", false},
      {"32-bit engine range only", "1 1 1 1\n3 0 0 200\n4 1 0 50\n6 0 7 7\n", false},
      {"malformed", "1 1 1 1\n3 1 100\n4 1 0 50\n6 0 7 7\n", false},
  };
  for (const auto &row : rows) {
    // The file is rewritten for each row with text; the row without a file comes first, while none
    // has been written yet.
    if (row.text) write_text(compat, row.text);
    EXPECT_EQ(installed.CheckWithEngine(modules_.c_str(), row.text ? compat.c_str() : nullptr),
              row.accepted)
        << row.what;
  }
  fs::remove(compat);
  EXPECT_FALSE(installed.CheckWithEngine(modules_.c_str(), compat.c_str()));  // named but absent
}

TEST_F(UpdateEngineThroughHost, EngineAcceptsAndAppliesPackages) {
  const UpdateEngineOps *ops = update_engine_ops();
  UpdateEngine *engine = ops->load(modules_.c_str(), nullptr);
  ASSERT_NE(engine, nullptr);

  // Newer than installed of the same id and platform, or nothing installed.
  const UpdateCompatEntry installed[] = {{3, 1, 100, 0}, {4, 1, 50, 0}};
  // The last field starts at 9, neither 0 nor 1, so the expectations below also show that
  // check_compat overwrites what the caller left there.
  UpdateCompatEntry offered[] = {{3, 1, 110, 9}, {4, 1, 50, 9}, {6, 0, 8, 9}, {3, 0, 1, 9}};
  ASSERT_EQ(ops->check_compat(engine, installed, 2, offered, 4), 0);
  // Build 110 is above the installed 100 and passes; 50 equals the installed 50 and does not. Type
  // 6 is not installed, and type 3 is installed only for platform 1, so build 1 for platform 0
  // passes too.
  EXPECT_EQ(offered[0].accepted, 1u);
  EXPECT_EQ(offered[1].accepted, 0u);
  EXPECT_EQ(offered[2].accepted, 1u);
  EXPECT_EQ(offered[3].accepted, 1u);

  u32 number = 0, platform = 0;
  ASSERT_EQ(ops->type_number(engine, "archives64", &number, &platform), 0);
  EXPECT_EQ(number, 4u);
  EXPECT_EQ(platform, 1u);
  EXPECT_NE(ops->type_number(engine, "nonesuch", &number, &platform), 0);

  // Level 1 applies to the installed engine 100; level 2 does not.
  const std::string payload1 = root_ + "/level1", payload2 = root_ + "/level2";
  // apply is given the unpacked payload rather than the package, so both packages are unpacked
  // first.
  ASSERT_EQ(update_package_unpack(server("engine641.zup").c_str(), payload1.c_str(), nullptr, 0,
                                  0),
            0);
  ASSERT_EQ(update_package_unpack(server("engine642.zup").c_str(), payload2.c_str(), nullptr, 0,
                                  0),
            0);
  const std::string out = root_ + "/out.dat", base = modules_ + "zm001_64.dat";
  EXPECT_EQ(ops->apply(engine, base.c_str(), payload1.c_str(), out.c_str(), 16), 0);
  // For this payload the output is the payload itself, byte for byte.
  EXPECT_EQ(read_text(out), read_text(payload1));
  const std::string wrong = root_ + "/wrong.dat";
  EXPECT_EQ(ops->apply(engine, base.c_str(), payload2.c_str(), wrong.c_str(), 0), 6001);
  // A refused payload must not leave an output file behind.
  EXPECT_FALSE(fs::exists(wrong));
  // The output of one step is the base of the next.
  const std::string out2 = root_ + "/out2.dat";
  // payload2, refused on the installed file above, is accepted on the output of level 1, so the
  // levels have to be applied in order.
  EXPECT_EQ(ops->apply(engine, out.c_str(), payload2.c_str(), out2.c_str(), 0), 0);

  ops->unload(engine);
  EXPECT_EQ(ops->load(root_.c_str(), nullptr), nullptr);  // no loader image there
}

TEST_F(UpdateEngineThroughHost, ChoosesTheSmallestPackageFromAnInstalledBuild) {
  const std::string ver = server("update.ver");
  CUpdateList offered;
  offered.AddFromNames("ENGINE640 ENGINE641 ENGINE642 ENGINE643 ENGINE644 ENGINE645 ENGINE646 "
                       "ENGINE647 ENGINE648 ENGINE649 ARCHIVES640",
                       ver.c_str(), COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL);
  ASSERT_EQ(offered.Count(), 11);
  CContinuousList continuous;
  continuous.LoadContinuous(ver.c_str());
  ASSERT_EQ(continuous.Count(), 3);
  // downloaded stays empty, so a base file can come only from the installed modules.
  CLocalList local, downloaded;
  local.LoadLocal(modules_.c_str());
  CInstalledList installed;
  // The order of these two calls fixes the indexes used below: 0 is engine64 and 1 is archives64.
  installed.AddModule("engine64");
  installed.AddModule("archives64");

  upd_choose_packages(&continuous, modules_.c_str(), &offered, local, downloaded, &installed);

  // archives 50 -> 60: of the two packages the smaller one.
  const int smaller = continuous.FindByName("CONTINUOUS_ARCHIVES642", 0, 0);
  const int larger = continuous.FindByName("CONTINUOUS_ARCHIVES641", 0, 0);
  ASSERT_GE(smaller, 0);
  // A condition on the test data: unless the sizes differ this way, the choice below would not
  // show that the smaller package wins.
  ASSERT_LT(continuous[smaller].size, continuous[larger].size);
  EXPECT_EQ(installed[1].flags, INSTALLED_PACKAGE_CHOSEN | INSTALLED_BASE_IS_MODULE_FILE);
  EXPECT_EQ(installed[1].index, smaller);
  EXPECT_EQ(continuous[smaller].flags & (COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL),
            COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL);
  // The chosen package records the installed archives file that it is to replace.
  EXPECT_EQ(std::string(continuous[smaller].replaced_local_file), modules_ + "zm002_64.dat");
  EXPECT_EQ(continuous[larger].flags & COMPONENT_TO_INSTALL, 0u);
  const int full = offered.FindByName("ARCHIVES640", 0, 0);
  // With the continuous package chosen, the full one must lose both marks, or archives would be
  // fetched and installed twice.
  EXPECT_EQ(offered[full].flags & (COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL), 0u);

  // engine 95 -> 190: nothing of build 95 is installed, so the chain stays.
  EXPECT_EQ(installed[0].flags, 0);
  const int engine = continuous.FindByName("CONTINUOUS_ENGINE641", 0, 0);
  EXPECT_EQ(continuous[engine].flags & COMPONENT_TO_INSTALL, 0u);
  // The final build comes from the offered chain, whose engine64 entries must all keep their
  // install mark.
  EXPECT_EQ(upd_final_build(offered, "engine64", nullptr), 190u);
  for (int i = 0; i < offered.Count(); ++i) {
    if (std::string(offered[i].type) == "engine64") {
      EXPECT_EQ(offered[i].flags & COMPONENT_TO_INSTALL, COMPONENT_TO_INSTALL) << offered[i].name;
    }
  }
}

}  // namespace
