// Installed module files described through an engine, the engine's check
// of offered builds and the installed engine's version, over an engine
// whose module files are small key=value texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "update/client/component_lists.h"
#include "update/client/module_engine.h"
#include "update/client/package_testutil.h"
#include "update/client/update_context.h"

namespace {

using update_test::TempDir;
using update_test::write_text;

// A module file: "type", "version", "build" and "64" lines; the engine
// refuses files without "build". Types it knows: "engine" (1), "archives"
// (2), "big" (9); accepted builds are below 1000.
std::map<std::string, std::string> fields(const std::string &path) {
  // A file that cannot be opened gives an empty map, which the engine below refuses just like one
  // without "build". Lines without "=" are dropped.
  std::map<std::string, std::string> out;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return out;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t eq = text.find('=');
    if (eq != std::string::npos) out[text.substr(0, eq)] = text.substr(eq + 1);
  }
  fclose(f);
  return out;
}

// Handle to path for the files now open. TearDown expects it empty, so a return that forgets
// close_file fails the test.
std::map<u64, std::string> open_files;
// Loads less unloads; it must be back at 0 after each test.
int loads = 0;
// Just a non-null value to hand around: the functions below do not look at what it points to.
UpdateEngine *const kEngine = reinterpret_cast<UpdateEngine *>(&open_files);

// The entries are matched to the members of UpdateEngineOps by position, so their order must
// follow that struct.
const UpdateEngineOps kTextEngine = {
    [](const char *dir, const char *) -> UpdateEngine * {
      struct stat st;
      // A test makes loading fail by putting a file of this name into the module directory.
      if (stat((std::string(dir) + "/nothing-loads").c_str(), &st) == 0) return nullptr;
      ++loads;
      return kEngine;
    },
    [](UpdateEngine *) { --loads; },
    [](UpdateEngine *, const char *path, u64 *handle) {
      if (!fields(path).count("build")) return 2;
      *handle = open_files.size() + 1;
      // Handles start at 1, the number of open files plus one. That stays unique because
      // DescribeModuleFile closes one file before the next is opened.
      open_files[*handle] = path;
      return 0;
    },
    [](UpdateEngine *, u64 handle) { open_files.erase(handle); },
    [](UpdateEngine *, u64 handle, char *type, size_t size, int *is64) {
      auto f = fields(open_files.at(handle));
      if (!f.count("type")) return 5;
      snprintf(type, size, "%s", f["type"].c_str());
      *is64 = f["64"] == "1";
      return 0;
    },
    [](UpdateEngine *, u64 handle, char *version, size_t size, u64 *build) {
      auto f = fields(open_files.at(handle));
      // "build=none" gets past the opening check and fails here, which reaches the case where a
      // file is open but has no version.
      if (f["build"] == "none") return 5;
      snprintf(version, size, "%s", f["version"].c_str());
      *build = strtoull(f["build"].c_str(), nullptr, 10);
      return 0;
    },
    [](UpdateEngine *, const char *type, u32 *number, u32 *platform) {
      const std::map<std::string, u32> known = {{"engine", 1}, {"archives", 2}, {"big", 9}};
      std::string name = type;
      *platform = name.size() > 2 && name.compare(name.size() - 2, 2, "64") == 0;
      // The table holds bare names: "engine64" is looked up as "engine" and gives number 1 with
      // platform 1.
      if (*platform) name.resize(name.size() - 2);
      if (!known.count(name)) return 2;
      *number = known.at(name);
      return 0;
    },
    [](UpdateEngine *, const UpdateCompatEntry *, int, UpdateCompatEntry *entries, int count) {
      // The limit itself is refused: 999 passes, 1000 does not.
      for (int i = 0; i < count; ++i) entries[i].accepted = entries[i].build < 1000;
      return 0;
    },
    nullptr,
};

class UpdateLocalModules : public ::testing::Test {
 protected:
  void SetUp() override {
    upd_set_engine_ops(&kTextEngine);
    open_files.clear();
    loads = 0;
  }
  // Runs after each test's own lists and engines are gone, so leftover files or engines show here
  // as leaks.
  void TearDown() override {
    upd_set_engine_ops(nullptr);
    EXPECT_TRUE(open_files.empty());
    EXPECT_EQ(loads, 0);
  }
  void module(const char *name, const std::string &text) { write_text(dir_.file(name), text); }
  TempDir dir_;
};

TEST_F(UpdateLocalModules, OneRecordPerModuleFile) {
  // The type lacks the suffix, so the "64=1" line has to turn it into "loader64".
  module("zm000_64.dat", "type=loader\nversion=1.0.0.7\nbuild=7\n64=1\n");
  module("zm001_64.dat", "type=engine64\nversion=5.0.1\nbuild=1234\n64=1\n");
  // upd_local_modules passes true for 64-bit; the engine's "64=0" must win over that.
  module("zm002_32.dat", "type=archives\nversion=2.1\nbuild=55\n64=0\n");
  module("zm003_64.dat", "version=1\nbuild=3\n");  // no type: left out
  module("zm004_64.dat", "type=broken\n");         // the engine cannot open it
  module("other.dat", "type=x\nbuild=1\n");
  // Matches zm*.dat but is a directory, so it must be skipped.
  mkdir(dir_.file("zm005_64.dat").c_str(), 0755);
  CLocalList list;
  upd_local_modules(&list, dir_.path().c_str());  // the result of whichever came last
  ASSERT_EQ(list.Count(), 3);
  std::map<std::string, const _COMPONENT_INFO *> by_name;
  // The directory gives its entries in no fixed order, so records are looked up by name. The
  // pointers hold until LoadLocal below empties the list.
  for (int i = 0; i < list.Count(); ++i) by_name[list[i].name] = &list[i];
  const struct {
    const char *name;
    const char *type;
    const char *version;
    u64 build;
    int platform;
  } rows[] = {
      {"loader640", "loader64", "1.0.0.7", 7, 1},
      {"engine640", "engine64", "5.0.1", 1234, 1},
      {"archives0", "archives", "2.1", 55, 0},
  };
  for (const auto &row : rows) {
    ASSERT_TRUE(by_name.count(row.name)) << row.name;
    const _COMPONENT_INFO &r = *by_name[row.name];
    EXPECT_STREQ(r.type, row.type);
    EXPECT_STREQ(r.version, row.version);
    EXPECT_EQ(r.build, row.build);
    EXPECT_EQ(r.platform, row.platform);
    EXPECT_EQ(r.flags, COMPONENT_MODULE_FILE);
    EXPECT_EQ(r.category, COMPONENT_CATEGORY_MODULE);
    // rfind from position 0 tests that the path begins with the test directory.
    EXPECT_EQ(std::string(r.file).rfind(dir_.path(), 0), 0u);
  }
  // Loading again into the filled list must give 3, not 6, since LoadLocal empties it first.
  list.LoadLocal(dir_.path().c_str());
  EXPECT_EQ(list.Count(), 3);

  u64 build = 0;
  char text[16];
  EXPECT_EQ(upd_engine_build_in(dir_.path().c_str(), &build, text, sizeof text), 5);
  EXPECT_EQ(build, 1234u);
  EXPECT_STREQ(text, "5.0.1");
  // Five bytes hold "5.0.1" but not its ending zero.
  EXPECT_EQ(upd_engine_build_in(dir_.path().c_str(), &build, text, 5), -1);
  EXPECT_EQ(upd_engine_build_in(dir_.path().c_str(), nullptr, text, sizeof text), -1);
}

// One file fails after opening and must be closed without a record; then no engine loads; then
// there are no engine functions at all.
TEST_F(UpdateLocalModules, DescriptionFailures) {
  module("zm001_64.dat", "type=engine\nversion=5\nbuild=none\n");
  module("zm002_64.dat", "type=engine\nversion=5\nbuild=9\n");
  CLocalList list;
  upd_local_modules(&list, dir_.path().c_str());
  ASSERT_EQ(list.Count(), 1);
  // Without a "64" line the flag becomes 0, so no suffix is added: "engine" and level 0.
  EXPECT_STREQ(list[0].name, "engine0");

  write_text(dir_.file("nothing-loads"), "");
  CLocalList none;
  EXPECT_EQ(upd_local_modules(&none, dir_.path().c_str()), 0);
  EXPECT_EQ(none.Count(), 0);
  u64 build = 0;
  char text[16];
  // No engine means an empty list, which is reported as 0, not as the error -1.
  EXPECT_EQ(upd_engine_build_in(dir_.path().c_str(), &build, text, sizeof text), 0);
  upd_set_engine_ops(nullptr);
  EXPECT_EQ(upd_local_modules(&none, dir_.path().c_str()), 0);
}

TEST_F(UpdateLocalModules, CheckWithEngine) {
  // Builds a list holding just what the check reads: a type and a build for each record.
  const auto make = [](std::initializer_list<std::pair<const char *, u64>> records) {
    auto list = std::make_unique<CListBase>();
    for (const auto &[type, build] : records) {
      const long at = list->GetSize();
      list->SetSize(at + 1);
      snprintf((*list)[at].type, sizeof(*list)[at].type, "%s", type);
      (*list)[at].build = build;
    }
    return list;
  };
  // 5000 would be refused if asked about, so the "big" and "nonesuch" rows pass only because those
  // records are left out.
  const struct {
    const char *what;
    std::unique_ptr<CListBase> list;
    bool accepted;
  } rows[] = {
      {"all accepted", make({{"engine64", 10}, {"archives", 999}}), true},
      {"one refused", make({{"engine64", 10}, {"archives", 1000}}), false},
      {"type past 6 not asked", make({{"big", 5000}}), true},
      {"unknown type not asked", make({{"nonesuch", 5000}}), true},
      {"empty", make({}), true},
  };
  for (const auto &row : rows)
    EXPECT_EQ(row.list->CheckWithEngine(dir_.path().c_str(), nullptr), row.accepted) << row.what;
  write_text(dir_.file("nothing-loads"), "");
  // The same list was accepted above; without an engine the answer turns to false.
  EXPECT_FALSE(rows[0].list->CheckWithEngine(dir_.path().c_str(), nullptr));
}

}  // namespace
