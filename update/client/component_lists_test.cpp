// Component lists over small tables: the searches, superseding, names read
// from update.ver, resolved and nested addresses, package chains, the
// choice of the smallest package, module file names and update groups.
#include "update/client/component_lists.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "platform/crc32.h"
#include "platform/host_callbacks.h"
#include "platform/ini_file.h"
#include "update/client/module_engine.h"
#include "update/client/module_verifier.h"
#include "update/client/package_testutil.h"

namespace {

using update_test::read_text;
using update_test::TempDir;
using update_test::write_text;

// Runs the list code on small hand-made tables in which a record's position is the expected
// answer. Records are built with a platform taken from "64" in their name and appended untouched;
// tests that need files write them to a temporary directory. The fixture puts a fake engine table
// in place before each test and removes it afterwards, so module files can be verified by their
// mere existence. Most tests walk a table of rows and name the failing row in the message.
_COMPONENT_INFO record(const char *name, const char *type, int level, u64 build, int base,
                       u64 size = 100, u32 flags = 0, int category = COMPONENT_CATEGORY_MODULE) {
  _COMPONENT_INFO r{};
  snprintf(r.name, sizeof r.name, "%s", name);
  snprintf(r.type, sizeof r.type, "%s", type);
  r.level = level;
  r.build = build;
  r.base = base;
  r.size = size;
  r.flags = flags;
  r.category = category;
  r.platform = strstr(name, "64") ? 1 : 0;
  return r;
}

// Bypasses Add, so equal names are not merged and the index of a record is its place in the order
// of appending.
void append(CListBase *list, const _COMPONENT_INFO &r) {
  const long at = list->GetSize();
  list->SetSize(at + 1);
  (*list)[at] = r;
}

// An engine that opens exactly the files that exist and were not named in
// refused.
std::set<std::string> refused;
// Only a non-null value to pass around; it does not point at an engine and must not be read
// through.
UpdateEngine *const fake_engine = reinterpret_cast<UpdateEngine *>(&refused);
// The entries are matched to the table's fields by position, so a field added or moved there has
// to be followed here.
const UpdateEngineOps kFakeOps = {
    [](const char *, const char *) { return fake_engine; },
    [](UpdateEngine *) {},
    [](UpdateEngine *, const char *path, u64 *handle) {
      *handle = 1;
      // 0 reports an opened file and 2 a refused one. The content is not looked at.
      return access(path, F_OK) == 0 && !refused.count(path) ? 0 : 2;
    },
    [](UpdateEngine *, u64) {},
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

class UpdateLists : public ::testing::Test {
 protected:
  void SetUp() override {
    // The set is global, so names left by one test would otherwise reach the next.
    refused.clear();
    upd_set_engine_ops(&kFakeOps);
  }
  // Takes the fake away so that tests outside this fixture do not run against it.
  void TearDown() override { upd_set_engine_ops(nullptr); }
  // The text is no real module, which is enough because the fake engine asks only whether the path
  // exists.
  std::string module_file(const char *name) {
    const std::string path = dir_.file(name);
    write_text(path, "module");
    return path;
  }
  TempDir dir_;
};

TEST_F(UpdateLists, Searches) {
  CListBase list;
  append(&list, record("ENGINE0", "engine", 0, 100, 0x10000000, 10, 0x100));
  // Superseded, and of the same type and level as the record after it. A search that skips such
  // records lands on 2, one that includes them on 1.
  append(&list, record("ENGINE1", "engine", 1, 110, 100, 10, 0x400));
  append(&list, record("PRELIMINARY_ENGINE1", "engine", 1, 111, 100, 10, 0x800));
  append(&list, record("ARCHIVES640", "archives64", 0, 7, 0, 10, 0x4000));
  // Level -1 and an empty type let a module search for exactly those values fail on the category
  // alone.
  append(&list, record("PCU", "", -1, 5, -1, 10, 0x100, COMPONENT_CATEGORY_PROGRAM));
  list[3].file = "/m/zm004_64.dat";
  // The searches run while this table is filled, all against the finished list; the loop below
  // only compares.
  const struct {
    const char *what;
    int got;
    int expected;
  } rows[] = {
      {"name, any case", list.FindByName("engine0", 0, 0), 0},
      {"name from start", list.FindByName("ENGINE0", 0, 1), -1},
      {"superseded name", list.FindByName("ENGINE1", 1, 0), -1},
      {"prelim prefix dropped", list.FindByName("ENGINE1", 0, 0), 2},
      {"prelim prefix kept", list.FindByName("ENGINE1", 1, 0), -1},
      {"prelim whole name", list.FindByName("PRELIMINARY_ENGINE1", 1, 0), 2},
      {"type includes superseded", list.FindByType("engine", 1), 1},
      {"type exact", list.FindByType("ENGINE", 0), -1},
      {"type mask", list.FindByTypeMask("engine", 0x800), 2},
      {"type mask none", list.FindByTypeMask("engine", 0x2000), -1},
      {"name mask", list.FindByNameMask("pcu", 0x100), 4},
      {"name build", list.FindByNameBuild("ENGINE1", 110), -1},
      {"type build", list.FindByTypeBuild("engine", 111), 2},
      {"name build base", list.FindByNameBuildBase("engine0", 100, 0x10000000), 0},
      {"name build wrong base", list.FindByNameBuildBase("engine0", 100, 0), -1},
      {"module level", list.FindModule(1, "engine", 0), 2},
      {"module level superseded", list.FindModule(1, "engine", 1), 1},
      {"module of a program", list.FindModule(-1, "", 1), -1},
      {"file", list.FindByFile("/m/zm004_64.dat", 0x4000), 3},
      {"file other mask", list.FindByFile("/m/zm004_64.dat", 0x100), -1},
  };
  for (const auto &row : rows) EXPECT_EQ(row.got, row.expected) << row.what;
}

TEST_F(UpdateLists, Supersede) {
  const struct {
    const char *name;
    u32 mask;
    // Positions of the records expected to be marked. "ENGINE" takes 0 and 1 but not 2, whose name
    // also begins that way but whose platform is the other one. "CONTINUOUS_ENGINE7" loses its 7
    // and takes 3 and 4, and mask 0x100 narrows that to 4.
    std::set<int> marked;
  } rows[] = {
      {"ENGINE0", 0, {0}},
      {"ENGINE", 0, {0, 1}},
      {"ENGINE64", 0, {2}},
      {"CONTINUOUS_ENGINE7", 0, {3, 4}},
      {"CONTINUOUS_ENGINE7", 0x100, {4}},
      {"engine1", 0, {1}},
  };
  for (const auto &row : rows) {
    // Built anew for each row, because Supersede only sets the flag and marks would pile up.
    CListBase list;
    append(&list, record("ENGINE0", "engine", 0, 1, 0));
    append(&list, record("ENGINE1", "engine", 1, 2, 1));
    append(&list, record("ENGINE640", "engine64", 0, 1, 0));
    append(&list, record("CONTINUOUS_ENGINE1", "engine", 1, 1, 0));
    append(&list, record("CONTINUOUS_ENGINE2", "engine", 2, 1, 0, 1, 0x100));
    list.Supersede(row.name, row.mask);
    // Every record is checked, so one marked by mistake fails as well as one missed.
    for (int i = 0; i < list.Count(); ++i)
      EXPECT_EQ((list[i].flags & COMPONENT_SUPERSEDED) != 0, row.marked.count(i) == 1)
          << row.name << " record " << i;
  }
}

TEST_F(UpdateLists, AddMergesAndAddFromNamesReadsSections) {
  const std::string ver = dir_.file("upd.ver");
  write_text(ver,
             "[ENGINE0]\ncategory=engine\ntype=engine\nbuild=100\nlevel=0\nfile=e0.zup\n"
             "[NOBUILD]\ncategory=engine\ntype=x\n"
             "[NESTED]\nver=http://n/update.ver\n"
             "[NOCAT]\nbuild=4\n"
             "[CONTINUOUS_ENGINE1]\ncategory=engine\ntype=engine\nbuild=110\nlevel=1\nbase=100\n");
  // Drops what may be cached for this path, so that the text just written is what gets read.
  IniFileCacheRemove(ver.c_str());
  CListBase list;
  // Two of the five names qualify: ENGINE0 has a build and NESTED a reference. NOBUILD has
  // neither, NOCAT lacks a category and MISSING has no section. The mixed and doubled separators
  // must not produce empty names.
  EXPECT_EQ(list.AddFromNames(" ENGINE0,NOBUILD\tNESTED, NOCAT,,MISSING ", ver.c_str(), 0x800), 2);
  EXPECT_STREQ(list[0].name, "ENGINE0");
  EXPECT_EQ(list[0].flags & 0x800, 0x800u);
  EXPECT_STREQ(list[1].file.c_str(), "http://n/update.ver");
  EXPECT_EQ(list[1].flags & (COMPONENT_REDIRECTED | 0x800), COMPONENT_REDIRECTED | 0x800u);

  // The same name in other case with another build. It must merge, so the count stays 2, the flags
  // become 0x900 and the build stays 100 and not 5.
  _COMPONENT_INFO again = record("engine0", "engine", 0, 5, 0);
  EXPECT_EQ(list.Add(again, 0x100), 2);
  EXPECT_EQ(list[0].flags & 0x900, 0x900u);
  EXPECT_EQ(list[0].build, 100u);
  EXPECT_EQ(list.Add(record("OTHER", "o", 0, 1, 0), 0x4), 3);
  EXPECT_EQ(list[2].flags, 0x4u);

  CListBase continuous;
  // A record from before the load, which has to be gone afterwards.
  append(&continuous, record("OLD", "o", 0, 1, 0));
  EXPECT_EQ(continuous.LoadContinuous(ver.c_str()), 1);
  EXPECT_STREQ(continuous[0].name, "CONTINUOUS_ENGINE1");
  EXPECT_EQ(continuous[0].base, 100);

  CListBase local, bases;
  // A0 qualifies by its base and C0 as a module file with base 0. B0 lacks the module file flag
  // and D1 has level 1, so both stay out.
  append(&local, record("A0", "a", 0, 1, 0x10000000));
  append(&local, record("B0", "b", 0, 1, 0));
  append(&local, record("C0", "c", 0, 1, 0, 1, COMPONENT_MODULE_FILE));
  append(&local, record("D1", "d", 1, 1, 0x10000000));
  bases.AddBasePackages(local);
  ASSERT_EQ(bases.Count(), 2);
  EXPECT_STREQ(bases[0].name, "A0");
  EXPECT_STREQ(bases[1].name, "C0");
}

// A relative file goes below the whole address, one with a leading slash below its root, and a
// full address stays. Names beginning with "data" and records already resolved are left alone.
TEST_F(UpdateLists, ResolveFiles) {
  const struct {
    const char *file;
    u32 flags;
    const char *expected;
  } rows[] = {
      {"pkg/e0.zup", 0, "http://upd.example/v5/pkg/e0.zup"},
      {"/root.zup", 0, "http://upd.example/root.zup"},
      {"data0001", 0, "data0001"},
      {"dataset.zup", 0, "dataset.zup"},
      {"http://other/x.zup", 0, "http://other/x.zup"},
      {"kept.zup", COMPONENT_FILE_RESOLVED, "kept.zup"},
  };
  CListBase list;
  for (const auto &row : rows) {
    _COMPONENT_INFO r = record("X", "x", 0, 1, 0, 1, row.flags);
    r.file = row.file;
    append(&list, r);
  }
  // There is no slash at the end, yet "v5" has to count as a directory and remain in the result.
  list.ResolveFiles("http://upd.example/v5");
  for (int i = 0; i < list.Count(); ++i) {
    EXPECT_STREQ(list[i].file.c_str(), rows[i].expected) << rows[i].file;
    // The flag is expected on rows whose file did not change, too.
    EXPECT_TRUE(list[i].flags & COMPONENT_FILE_RESOLVED);
  }
}

TEST_F(UpdateLists, ReadNested) {
  const std::string nested = dir_.file("nested.ver");
  const std::string lastupd = dir_.file("lastupd.ver");
  // The name key differs from the section on purpose: the record must keep the section's name.
  write_text(nested, "[ENGINE0]\nname=renamed\ncategory=engine\ntype=engine\nbuild=300\nlevel=0\n"
                     "file=e.zup\n");
  write_text(lastupd, "[ENGINE0]\nver=http://a/n/update.ver\n[KEEP]\nbuild=1\n");
  IniFileCacheRemove(nested.c_str());
  IniFileCacheRemove(lastupd.c_str());
  CListBase list;
  // The first address equals the one passed below except for the case of scheme and host, so it
  // must match. The second names another list, and its record must stay redirected.
  for (const char *address : {"HTTP://A/n/update.ver", "http://b/update.ver"}) {
    // The resolved flag is set from the start to show that reading the nested section clears it.
    _COMPONENT_INFO r = record("ENGINE0", "", -1, 0, -1, 0,
                               COMPONENT_REDIRECTED | COMPONENT_FILE_RESOLVED, 0);
    r.file = address;
    append(&list, r);
  }
  list.ReadNested(nested.c_str(), "http://a/n/update.ver", lastupd.c_str());
  EXPECT_STREQ(list[0].name, "ENGINE0");
  EXPECT_EQ(list[0].build, 300u);
  EXPECT_STREQ(list[0].file.c_str(), "e.zup");
  EXPECT_EQ(list[0].flags & (COMPONENT_REDIRECTED | COMPONENT_FILE_RESOLVED), 0u);
  EXPECT_EQ(list[1].flags & COMPONENT_REDIRECTED, COMPONENT_REDIRECTED);
  // Only the section of the record that was read again is removed; its neighbour stays as written.
  EXPECT_EQ(read_text(lastupd), "[KEEP]\nbuild=1\n");
}

TEST_F(UpdateLists, FinalBuildAndChainEnd) {
  CListBase list;
  append(&list, record("E0", "engine", 0, 100, 0x10000000));
  append(&list, record("E1", "engine", 1, 110, 100));
  // Fits the chain and stands before the valid level 2. Following it would end at 130, so the
  // expected 120 shows that it is skipped.
  append(&list, record("E2x", "engine", 2, 130, 110, 1, COMPONENT_SUPERSEDED));
  append(&list, record("E2", "engine", 2, 120, 110));
  // Its base is not 120, so the chain ends before it.
  append(&list, record("E3", "engine", 3, 140, 999));
  append(&list, record("A1", "archives", 1, 5, 4));
  EXPECT_EQ(upd_final_build(list, "engine", nullptr), 120u);
  // There is a level-1 record of this type but no level 0 to start from.
  EXPECT_EQ(upd_final_build(list, "archives", nullptr), 0u);
  CListBase other;
  append(&other, record("E0", "engine", 0, 7, 0));
  // The second list replaces the first entirely: its own level 0 gives 7.
  EXPECT_EQ(upd_final_build(list, "engine", &other), 7u);

  int end = -1;
  EXPECT_EQ(upd_chain_end(list, 0, nullptr, &end), 120u);
  EXPECT_EQ(end, 3);
  // No level 1 has base 5, so the start is its own end.
  EXPECT_EQ(upd_chain_end(list, 5, nullptr, &end), 5u);
  EXPECT_EQ(end, 5);
  // The start is read from the first list and the steps are looked for in the second, which has
  // none, so build 100 is left as it was.
  EXPECT_EQ(upd_chain_end(list, 0, &other, &end), 100u);

  // Levels past 9 are never followed, neither for the chain's end nor for
  // the newest build an installation is checked against.
  CListBase deep;
  // Level n has build 10 + n and base 9 + n, so every level fits on the one before. The walk could
  // reach build 21 at level 11 but has to stop at level 9 with 19.
  for (int level = 0; level <= 11; ++level)
    append(&deep, record("D", "d", level, 10 + level, level == 0 ? 0 : 9 + level));
  EXPECT_EQ(upd_chain_end(deep, 0, nullptr, nullptr), 19u);
  EXPECT_EQ(upd_final_build(deep, "d", nullptr), 19u);
}

TEST_F(UpdateLists, SmallestPackage) {
  CListBase local;
  _COMPONENT_INFO installed = record("ENGINE0", "engine", 0, 100, 0, 1, COMPONENT_MODULE_FILE);
  installed.file = module_file("zm001_64.dat");
  append(&local, installed);
  // Of the right type but with a file that does not exist, so the verifier refuses it. It serves
  // the row with base 90.
  _COMPONENT_INFO gone = record("ENGINE0", "engine", 0, 90, 0, 1, COMPONENT_MODULE_FILE);
  gone.file = dir_.file("missing.dat");
  append(&local, gone);

  const struct {
    const char *what;
    std::vector<_COMPONENT_INFO> packages;
    // The position in packages, or -1. In the last row the 5-byte package needs build 50, which is
    // not installed, so the 900-byte one has to win.
    int chosen;
  } rows[] = {
      {"smaller of two",
       {record("C1", "engine", 0, 120, 100, 500), record("C2", "engine", 0, 120, 100, 300)},
       1},
      {"first of equal",
       {record("C1", "engine", 0, 120, 100, 300), record("C2", "engine", 0, 120, 100, 300)},
       0},
      {"no listed size never", {record("C1", "engine", 0, 120, 100, 0)}, -1},
      {"base not installed", {record("C1", "engine", 0, 120, 50, 5)}, -1},
      {"base file refused", {record("C1", "engine", 0, 120, 90, 5)}, -1},
      {"other build", {record("C1", "engine", 0, 121, 100, 5)}, -1},
      {"other type", {record("C1", "engine64", 0, 120, 100, 5)}, -1},
      {"superseded", {record("C1", "engine", 0, 120, 100, 5, COMPONENT_SUPERSEDED)}, -1},
      {"small one unusable",
       {record("C1", "engine", 0, 120, 50, 5), record("C2", "engine", 0, 120, 100, 900)},
       1},
  };
  CModuleVerifier verifier;
  ASSERT_TRUE(verifier.Open(dir_.path().c_str()));
  // Only its type matters to the search; the build to reach is passed separately.
  const _COMPONENT_INFO target = record("ENGINE0", "engine", 0, 120, 0);
  for (const auto &row : rows) {
    CListBase packages;
    for (const auto &p : row.packages) append(&packages, p);
    // A value that is neither expected result, so a call that left it unwritten would fail.
    int local_index = 7;
    EXPECT_EQ(packages.SmallestPackage(target, 120, local, &verifier, &local_index), row.chosen)
        << row.what;
    EXPECT_EQ(local_index, row.chosen >= 0 ? 0 : -1) << row.what;
  }
}

TEST_F(UpdateLists, ChoosePackages) {
  // Offered: full 100 -> 110 -> 120; installed module file 100.
  CListBase candidates;
  // 0x900 is the download flag 0x100 with the install flag 0x800, the state of a wanted candidate.
  append(&candidates, record("ENGINE0", "engine", 0, 100, 0x10000000, 50, 0x900));
  append(&candidates, record("ENGINE1", "engine", 1, 110, 100, 5, 0x900));
  append(&candidates, record("ENGINE2", "engine", 2, 120, 110, 5, 0x900));
  append(&candidates, record("ARCH0", "archives", 0, 7, 0, 5, 0x900));
  // Has no install flag, so it and the package of its type must come through unchanged.
  append(&candidates, record("SKIP0", "skip", 0, 7, 0, 5, 0x100));
  CListBase local;
  _COMPONENT_INFO installed = record("ENGINE0", "engine", 0, 100, 0, 1, COMPONENT_MODULE_FILE);
  installed.file = module_file("zm001_64.dat");
  append(&local, installed);
  _COMPONENT_INFO arch = record("ARCH0", "archives", 0, 6, 0, 1, COMPONENT_MODULE_FILE);
  arch.file = module_file("zm002_64.dat");
  append(&local, arch);
  CListBase packages;
  // This package and the next both lead from 100 to 120, the end of the chain. The sizes 40 and 30
  // decide for the second.
  append(&packages, record("CONTINUOUS_ENGINE1", "engine", 1, 120, 100, 40));
  append(&packages, record("CONTINUOUS_ENGINE2", "engine", 1, 120, 100, 30));
  append(&packages, record("CONTINUOUS_ARCH1", "archives", 1, 7, 6, 3));
  append(&packages, record("CONTINUOUS_SKIP1", "skip", 1, 7, 6, 3));
  CListBase downloaded;
  // Agrees in name, build and base with the package for archives, so that package is expected to
  // be present and to take this file.
  _COMPONENT_INFO have = record("CONTINUOUS_ARCH1", "archives", 1, 7, 6, 3, COMPONENT_PRESENT);
  have.file = "/upd/continuous/qor1234.zup";
  append(&downloaded, have);
  CInstalledList entries;
  entries.AddModule("engine");
  entries.AddModule("archives");

  upd_choose_packages(&packages, dir_.path().c_str(), &candidates, local, downloaded, &entries);

  EXPECT_EQ(entries[0].flags, INSTALLED_PACKAGE_CHOSEN | INSTALLED_BASE_IS_MODULE_FILE);
  EXPECT_EQ(entries[0].index, 1);
  EXPECT_EQ(entries[1].index, 2);
  // The package replaces the full chain, so levels 1 and 2 of the engine lose their flags along
  // with level 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(candidates[i].flags & 0x900, 0u) << i;
  EXPECT_EQ(candidates[4].flags, 0x100u);
  EXPECT_EQ(packages[0].flags, 0u);
  EXPECT_EQ(packages[1].flags, 0x900u);
  EXPECT_STREQ(packages[1].replaced_local_file.c_str(), local[0].file.c_str());
  EXPECT_EQ(packages[2].flags, COMPONENT_PRESENT | COMPONENT_TO_INSTALL);
  EXPECT_STREQ(packages[2].file.c_str(), "/upd/continuous/qor1234.zup");
  EXPECT_EQ(packages[3].flags, 0u);

  // Without an installed entry of its type nothing is chosen.
  CInstalledList none;
  CListBase again;
  append(&again, record("CONTINUOUS_ENGINE2", "engine", 1, 120, 100, 30));
  // The first run cleared these flags. Without setting them again no candidate would be wanted,
  // and the check would pass without reaching the missing entry.
  candidates[0].flags = candidates[1].flags = candidates[2].flags = 0x900;
  upd_choose_packages(&again, dir_.path().c_str(), &candidates, local, downloaded, &none);
  EXPECT_EQ(again[0].flags, 0u);
  EXPECT_EQ(candidates[0].flags, 0x900u);
}

TEST_F(UpdateLists, VerifierChecksPackageSignatures) {
  // Signed packages cannot be made everywhere; the helper gives the reason and the test is skipped
  // with it.
  if (!update_test::unsigned_reason().empty()) GTEST_SKIP() << update_test::unsigned_reason();
  const std::string good = dir_.file("good.zup");
  const std::string bad = dir_.file("bad.zup");
  const std::string key = dir_.file("untrusted");
  ASSERT_TRUE(update_test::make_package(good, "payload", update_test::Signing::kUpdate));
  ASSERT_TRUE(update_test::make_untrusted_key(key));
  // Same payload as the good package, so the signature is the only thing that can make the results
  // differ.
  ASSERT_TRUE(update_test::make_package(bad, "payload", update_test::Signing::kUntrusted, {}, key));
  CModuleVerifier verifier;
  _COMPONENT_INFO r = record("P", "p", 0, 1, 0);
  r.file = good;
  // Works without a call to Open, so checking a package needs no engine.
  EXPECT_TRUE(verifier.Verify(r));
  r.file = bad;
  EXPECT_FALSE(verifier.Verify(r));
  // A module file is refused while no engine is loaded.
  r.flags = COMPONENT_MODULE_FILE;
  r.file = module_file("zm001_64.dat");
  EXPECT_FALSE(verifier.Verify(r));
  upd_set_engine_ops(nullptr);
  CModuleVerifier without_engine;
  // With no engine table set, Open reports failure and a module file is still refused.
  EXPECT_FALSE(without_engine.Open(dir_.path().c_str()));
  EXPECT_FALSE(without_engine.Verify(r));
}

// Two numbers give the first plus one, a single number gives itself. "am000_64.dat" fails on its
// first letter and "zm" has no number, so both keep level 0 and false.
TEST_F(UpdateLists, ModuleFileNames) {
  const struct {
    const char *name;
    bool is64;
    int level;
  } rows[] = {
      {"zm000_64.dat", true, 1}, {"zm000_32.dat", false, 1}, {"zm012_64.dat", true, 13},
      {"zm007.dat", false, 7},   {"am000_64.dat", false, 0}, {"zm", false, 0},
      {"", false, 0},
  };
  for (const auto &row : rows) {
    // Both outputs start with values no row expects, so an output left unwritten shows up.
    bool is64 = !row.is64;
    int level = -5;
    upd_parse_module_file_name(row.name, &is64, &level);
    EXPECT_EQ(is64, row.is64) << row.name;
    EXPECT_EQ(level, row.level) << row.name;
  }
}

long answer_groups(int kind, void *data, void *) {
  // The empty name in the middle must be dropped. The limit of 512 may not be larger than the
  // names field.
  if (kind == UPDATE_KIND_GROUPS) snprintf(static_cast<UpdateGroups *>(data)->names, 512, "beta,,veltra");
  return 0;
}

TEST_F(UpdateLists, GroupsAndDownloadSelection) {
  CGroupList groups;
  // The repeated and the empty name drop out, leaving alpha and Beta. The host then adds beta,
  // which differs in case, at 2 and veltra at 3, so the count becomes 4.
  groups.AddNames("alpha,,alpha,Beta");
  EXPECT_EQ(groups.Count(), 2);
  UpdateOptions options{};
  options.callback = answer_groups;
  groups.AddHostGroups(&options);
  EXPECT_EQ(groups.Count(), 4);
  EXPECT_EQ(groups.IndexOfName("alpha"), 0);
  EXPECT_EQ(groups.IndexOfName("veltra"), 3);
  EXPECT_EQ(groups.IndexOf(crc32_update("beta", 4, 0)), 2);
  EXPECT_EQ(groups.IndexOfName(nullptr), -1);
  EXPECT_EQ(upd_group_crc(nullptr), 0xFFFFFFFFu);

  CListBase list;
  const struct {
    const char *groups;
    u32 flags;
    int size;
    // Membership does not depend on flags, so the superseded alpha row is still true. "alph" is
    // only the start of a group name and must not match.
    bool in_groups;
  } rows[] = {
      {"x,veltra", 0x100, 10, true},
      {"gamma", 0x1000, 20, false},
      {"", 0x100 | 0x200, 40, false},
      {"alpha", 0x100 | 0x400, 80, true},
      {"alph", 0x800, 160, false},
  };
  for (const auto &row : rows) {
    _COMPONENT_INFO r = record("X", "x", 0, 1, 0, row.size, row.flags);
    snprintf(r.groups, sizeof r.groups, "%s", row.groups);
    append(&list, r);
  }
  for (int i = 0; i < list.Count(); ++i)
    EXPECT_EQ(upd_in_host_groups(list, i, groups), rows[i].in_groups) << rows[i].groups;
  // 10 to download plus 20 to mirror. The 40 is already present, the 80 superseded and the 160
  // neither to download nor to mirror.
  EXPECT_EQ(list.DownloadSize(), 30u);
  EXPECT_EQ(list.NextToDownload(), 0);
  EXPECT_EQ(list.NextForMirror(), 1);
  list[0].flags |= COMPONENT_PRESENT;
  // The other records with the download flag are present or superseded, so nothing is left once
  // the first is present.
  EXPECT_EQ(list.NextToDownload(), -1);
}

}  // namespace
