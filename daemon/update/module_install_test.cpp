// The packages shipped with the product installed into a module directory
// through the real engine: the test update tree's signed loader package
// first, then chains applied by the engine, committed all or nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "daemon/update/update_engine_ops.h"
#include "update/client/installed_modules.h"
#include "update/client/module_set_journal.h"
#include "update/client/update_context.h"
#include "update/client/update_package.h"
#include "update/client/update_pause.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(UPDATE_TEST_UNSIGNED_REASON) != "") {
      GTEST_SKIP() << "no signed modules or packages: " << UPDATE_TEST_UNSIGNED_REASON;
    }
    char tmpl[] = "/tmp/update_install.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/modules/";
    fs::create_directories(dir_ + "data/updfiles");
    setenv("MODMAPDIR", UPDATE_TEST_MODMAPDIR, 1);
    update_engine_ops_install();
  }
  void TearDown() override {
    upd_set_engine_ops(nullptr);
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  // Ships the tree's package of section (lower case) with the product.
  void Ship(const std::string &name) {
    fs::copy_file(std::string(UPDATE_TEST_TREE) + "/server/" + name + ".zup",
                  dir_ + "data/updfiles/" + name + ".zup");
  }
  // The payload of the tree's package of section name.
  std::string Payload(const std::string &name) {
    const std::string out = root_ + "/" + name + ".payload";
    EXPECT_EQ(update_package_unpack((std::string(UPDATE_TEST_TREE) + "/server/" + name + ".zup")
                                        .c_str(),
                                    out.c_str(), nullptr, 0, 0),
              0);
    return read_text(out);
  }
  std::set<std::string> Modules() const {
    std::set<std::string> out;
    for (const auto &entry : fs::directory_iterator(dir_))
      // The install's lock file is no module file.
      if (entry.is_regular_file() && entry.path().filename() != kModuleLockName)
        out.insert(entry.path().filename());
    return out;
  }

  std::string root_, dir_;
};

TEST_F(UpdateInstall, ShippedPackagesBecomeModuleFilesLoaderFirst) {
  for (const char *name : {"loader640", "engine640", "engine641", "engine642", "archives640"})
    Ship(name);

  EXPECT_EQ(upd_check_installed_modules(dir_.c_str(), 1), 0);

  EXPECT_EQ(Modules(), (std::set<std::string>{"zm000_64.dat", "zm001_64.dat", "zm002_64.dat"}));
  EXPECT_EQ(read_text(dir_ + "zm000_64.dat"), Payload("loader640"));  // the second loader
  EXPECT_EQ(read_text(dir_ + "zm001_64.dat"), Payload("engine642"));  // levels 0 to 2 applied
  EXPECT_EQ(read_text(dir_ + "zm002_64.dat"), Payload("archives640"));
  for (const char *name : {"zm000_64.dat", "zm001_64.dat", "zm002_64.dat"}) {
    struct stat st;
    ASSERT_EQ(stat((dir_ + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  const std::string state = read_text(dir_ + "data/data.txt");
  EXPECT_NE(state.find("InstallTime="), std::string::npos) << state;
  EXPECT_NE(state.find("groups=veltra"), std::string::npos) << state;

  // With the loader there the check answers at once.
  fs::remove(dir_ + "zm001_64.dat");
  EXPECT_EQ(upd_check_installed_modules(dir_.c_str(), 1), 0);
  EXPECT_FALSE(fs::exists(dir_ + "zm001_64.dat"));
}

TEST_F(UpdateInstall, NothingShippedOrAnUntrustedPackage) {
  EXPECT_EQ(upd_check_installed_modules(dir_.c_str(), 1), 0x1102);
  Ship("loader640");
  Ship("cleaner0");  // signed by a key no root certifies
  EXPECT_EQ(upd_check_installed_modules(dir_.c_str(), 1), 4353);
  EXPECT_EQ(Modules(), std::set<std::string>{"zm000_64.dat"});
}

TEST_F(UpdateInstall, AFailedCommitLeavesTheDirectoryAsItWas) {
  for (const char *name : {"loader640", "engine640", "archives640"}) Ship(name);
  // The engine's file cannot be put in place after the archives' one was.
  fs::create_directories(dir_ + ".upd-zm001_64.dat");
  EXPECT_EQ(upd_check_installed_modules(dir_.c_str(), 1), 4122);
  EXPECT_EQ(Modules(), std::set<std::string>{"zm000_64.dat"});
}

TEST_F(UpdateInstall, ASnapshotHoldsEveryInstalledModuleAndRollsBack) {
  fs::copy(std::string(UPDATE_TEST_TREE) + "/modules", dir_);
  const std::string data = root_ + "/data";
  fs::create_directories(data);
  UpdateContext *context = upd_engine_create(data.c_str(), dir_.c_str(), "1.2.5", "morv", 1);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(upd_backup_modules(context), 0);
  EXPECT_EQ(upd_snapshot_count(context), 1);
  std::set<std::string> copies;
  for (const auto &entry : fs::directory_iterator(data + "/backup"))
    if (entry.path().extension() == ".bak") copies.insert(entry.path().filename());
  EXPECT_EQ(copies, (std::set<std::string>{"zm000_64-1.dat.bak", "zm001_64-100.dat.bak",
                                           "zm002_64-50.dat.bak", "zm003_32-7.dat.bak"}));
  const std::string engine = read_text(dir_ + "zm001_64.dat");
  std::ofstream(dir_ + "zm001_64.dat", std::ios::trunc) << "changed";
  EXPECT_EQ(upd_rollback(context, 4000000000u), 0);
  EXPECT_EQ(read_text(dir_ + "zm001_64.dat"), engine);
  u32 until = 0;
  EXPECT_TRUE(upd_pause_query(context, &until));
  EXPECT_EQ(until, 4000000000u);
  upd_engine_destroy(context);
}

}  // namespace
