// Component records from a written update.ver and from packages made with
// updpack; module-type names, engine versions, the component summary and
// the record-list lookups.
#include "update/client/component_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/ini_file.h"
#include "update/client/package_testutil.h"

namespace {

namespace fs = std::filesystem;
using update_test::TempDir;

const std::string kVer =
    std::string("[LOADER_1]\n"
    "name=loader\ncategory=module\ntype=loader\nbuild=1234\nversion=1.2.3.4\n"
    "file=/v1/loader.zup\nfilename=loader.zup\nlevel=2\nbase=1200\nsize=4096\nversionid=7\n"
    "group=a,b\ndate=2026-01-02\nsetup=setup-tag\nbuildregname=regname\nAgreed=1\n"
    "display_name=Loader \xc3\xa9\n"
    "[REDIRECTED]\nname=redir\nver=http://elsewhere/update.ver\ncategory=module\nbuild=9\n"
    "[PCU_3125]\ncategory=component\nversion=3.1.2.5\nMaxVersionForPCU=3.1.0.0\nplatform=WINNT64\n"
    "language=1033\ndisplay_name=Program\n"
    "[PCU_SPLIT]\ncategory=component\nbuildMS=65537\nbuildLS=131075\nplatform=9x\n"
    "[ODD]\ncategory=driver\nbuild=5\n"
    "[MODULE_X64]\ncategory=engine\nplatform=x64\nbuild=0\n"
    "[REVERSE_engine12]\ncategory=module\ntype=engine\nbuild=77\n"
    "[REVERSE_engine6412]\ncategory=module\ntype=engine64\nplatform=x64\nbuild=77\n"
    "[REVERSE_engine5]\ncategory=module\ntype=engine\nbuild=77\nlevel=3\n"
    "[LONG_DISPLAY]\ncategory=module\ndisplay_name=") +
    std::string(126, 'x') + "\xc3\xa9\n";

struct SectionRow {
  const char *section;
  bool ok;
  u32 flags;
  i32 category, platform, level;
  u64 build;
  const char *name;
};

const SectionRow kSections[] = {
    {"LOADER_1", true, COMPONENT_HAS_BUILD, 1, 0, 2, 1234, "loader"},
    {"REDIRECTED", true, COMPONENT_REDIRECTED, 0, 0, 0, 0, "redir"},
    {"PCU_3125", true, COMPONENT_HAS_BUILD, 2, 1, -1, 0x0003000100020005ull, "PCU_3125"},
    {"PCU_SPLIT", true, COMPONENT_HAS_BUILD, 2, 2, -1, 0x0001000100020003ull, "PCU_SPLIT"},
    {"ODD", false, 0, 0, 0, 0, 0, "ODD"},
    {"MODULE_X64", true, 0, 1, 1, -1, 0, "MODULE_X64"},
    {"REVERSE_engine12", true, COMPONENT_HAS_BUILD, 1, 0, 12, 77, "REVERSE_engine12"},
    {"REVERSE_engine6412", true, COMPONENT_HAS_BUILD, 1, 1, 12, 77, "REVERSE_engine6412"},
    {"REVERSE_engine5", true, COMPONENT_HAS_BUILD, 1, 0, 3, 77, "REVERSE_engine5"},
};

// A record holding leftovers of an earlier read in every field.
void make_stale(_COMPONENT_INFO *r) {
  memset(r->name, 0xAB, sizeof r->name);
  memset(r->type, 0xAB, sizeof r->type);
  memset(r->version, 0xAB, sizeof r->version);
  memset(r->date, 0xAB, sizeof r->date);
  memset(r->display_name, 0xAB, sizeof r->display_name);
  memset(r->setup, 0xAB, sizeof r->setup);
  memset(r->build_reg_name, 0xAB, sizeof r->build_reg_name);
  memset(r->groups, 0xAB, sizeof r->groups);
  r->flags = 0xABABABAB;
  r->language = r->platform = r->category = r->level = r->base = r->version_id = r->agreed = -85;
  r->build = r->max_version_for_pcu = r->size = 0xABABABABABABABAB;
  r->file = r->local_file = r->mirror_file = r->replaced_local_file = "stale";
}

class UpdateVer : public testing::Test {
 protected:
  void SetUp() override {
    ver_ = dir_.file("update.ver");
    update_test::write_text(ver_, kVer);
    record_ = std::make_unique<_COMPONENT_INFO>();
  }
  void TearDown() override { IniFileCacheRemove(ver_.c_str()); }

  TempDir dir_;
  std::string ver_;
  std::unique_ptr<_COMPONENT_INFO> record_;
};

TEST_F(UpdateVer, ComponentRecordsFromSections) {
  for (const SectionRow &row : kSections) {
    SCOPED_TRACE(row.section);
    make_stale(record_.get());
    EXPECT_EQ(upd_component_from_section(ver_.c_str(), row.section, record_.get(), 0), row.ok);
    EXPECT_STREQ(record_->name, row.name);
    if (!row.ok) continue;
    EXPECT_EQ(record_->flags, row.flags);
    EXPECT_EQ(record_->category, row.category);
    EXPECT_EQ(record_->build, row.build);
    if (row.flags & COMPONENT_REDIRECTED) {
      EXPECT_STREQ(record_->file.c_str(), "http://elsewhere/update.ver");
      EXPECT_EQ(record_->size, 0u) << "nothing else is read";
      continue;
    }
    EXPECT_EQ(record_->platform, row.platform);
    EXPECT_EQ(record_->level, row.level);
  }

  ASSERT_TRUE(upd_component_from_section(ver_.c_str(), "LOADER_1", record_.get(), 0));
  EXPECT_STREQ(record_->type, "loader");
  EXPECT_STREQ(record_->version, "1.2.3.4");
  EXPECT_STREQ(record_->date, "2026-01-02");
  EXPECT_STREQ(record_->display_name, "Loader \xc3\xa9");
  EXPECT_STREQ(record_->file.c_str(), "/v1/loader.zup");
  EXPECT_STREQ(record_->local_file.c_str(), "loader.zup");
  EXPECT_STREQ(record_->setup, "setup-tag");
  EXPECT_STREQ(record_->build_reg_name, "regname");
  EXPECT_STREQ(record_->groups, "a,b");
  EXPECT_EQ(record_->base, 1200);
  EXPECT_EQ(record_->size, 4096u);
  EXPECT_EQ(record_->version_id, 7);
  EXPECT_EQ(record_->agreed, 1);

  ASSERT_TRUE(upd_component_from_section(ver_.c_str(), "PCU_3125", record_.get(), 0));
  EXPECT_EQ(record_->max_version_for_pcu, 0x0003000100000000ull);
  EXPECT_EQ(record_->language, 1033);
  EXPECT_EQ(record_->size, 0u) << "none listed";
  EXPECT_EQ(record_->base, -1);

  ASSERT_TRUE(upd_component_from_section(ver_.c_str(), "LONG_DISPLAY", record_.get(), 0));
  EXPECT_EQ(std::string(record_->display_name), std::string(126, 'x'))
      << "a character that does not fit whole is left out";

  // keep: the name stays as it was.
  strcpy(record_->name, "kept");
  ASSERT_TRUE(upd_component_from_section(ver_.c_str(), "LOADER_1", record_.get(), 1));
  EXPECT_STREQ(record_->name, "kept");
}

// A path is taken whole up to its bound and a longer one refuses the
// record, never cut to a different path.
TEST_F(UpdateVer, PathsAreTakenWholeOrRefused) {
  const std::string at_bound = "/v1/" + std::string(kComponentPathMax - 4, 'p');
  const std::string past_bound = at_bound + "p";
  const struct {
    const char *key;
    std::string value;
    bool ok;
  } rows[] = {
      {"file", at_bound, true},  {"file", past_bound, false}, {"filename", at_bound, true},
      {"filename", past_bound, false}, {"ver", at_bound, true}, {"ver", past_bound, false},
  };
  const std::string path = dir_.file("paths.ver");
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.key) + " of " + std::to_string(row.value.size()) + " bytes");
    update_test::write_text(path, "[LOADER_1]\ncategory=module\ntype=loader\nbuild=1\n" +
                                      std::string(row.key) + "=" + row.value + "\n");
    IniFileCacheRemove(path.c_str());
    make_stale(record_.get());
    EXPECT_EQ(upd_component_from_section(path.c_str(), "LOADER_1", record_.get(), 0), row.ok);
    if (row.ok) {
      EXPECT_EQ(std::string(row.key) == "filename" ? record_->local_file : record_->file,
                row.value);
    }
  }
  IniFileCacheRemove(path.c_str());
}

// A listed size is a whole number from 1 to the largest file size; every
// other text lists none, which a download then bounds by the largest
// package.
TEST_F(UpdateVer, ListedSizesAreWholeNumbersInRange) {
  const struct {
    const char *text;  // none: no "size" key
    u64 size;
  } rows[] = {
      {nullptr, 0},
      {"", 0},
      {"0", 0},
      {"-1", 0},
      {"-4096", 0},
      {"4096", 4096},
      {" 4096\t", 4096},
      {"2147483647", 2147483647},
      {"2147483648", 2147483648u},
      {"4294967297", 4294967297u},
      {"9223372036854775807", 9223372036854775807u},
      {"9223372036854775808", 0},
      {"18446744073709551617", 0},
      {"4096abc", 0},
      {"0x1000", 0},
      {"+4096", 0},
  };
  std::string text;
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    text += "[SIZE" + std::to_string(i) + "]\ncategory=module\nbuild=1\n";
    if (rows[i].text) text += std::string("size=") + rows[i].text + "\n";
  }
  IniFileCacheRemove(ver_.c_str());
  update_test::write_text(ver_, text);
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(rows[i].text ? rows[i].text : "(no size)");
    const std::string section = "SIZE" + std::to_string(i);
    ASSERT_TRUE(upd_component_from_section(ver_.c_str(), section.c_str(), record_.get(), 0));
    EXPECT_EQ(record_->size, rows[i].size);
  }
}

TEST_F(UpdateVer, ModuleTypesAndBuilds) {
  const struct {
    const char *name;
    bool known;
    int is64;
    u32 type;
  } types[] = {
      {"loader", true, 0, 1},          {"loader64", true, 1, 1},   {"veltra64", true, 1, 2},
      {"engine", true, 0, 3},          {"archives", true, 0, 4},   {"advheur64", true, 1, 5},
      {"cleaner", true, 0, 6},         {"zpfw", true, 0, 9},       {"system status", true, 0, 10},
      {"system status64", true, 1, 10}, {"swat", true, 0, 11},     {"antispam64", true, 1, 11},
      {"zal", true, 0, 12},            {"trel64", true, 1, 16},    {"zal64", false, 0, 0},
      {"Engine", false, 0, 0},         {"", false, 0, 0},
  };
  for (const auto &row : types) {
    SCOPED_TRACE(row.name);
    int is64 = -1;
    u32 type = 99;
    EXPECT_EQ(upd_module_type(row.name, &is64, &type), row.known);
    if (row.known) {
      EXPECT_EQ(is64, row.is64);
      EXPECT_EQ(type, row.type);
    }
  }

  u64 build = 1;
  EXPECT_TRUE(upd_build_from_text("3.1.2.5", &build));
  EXPECT_EQ(build, 0x0003000100020005ull);
  EXPECT_FALSE(upd_build_from_text("3.1.2", &build));
  EXPECT_EQ(build, 0u);
}

TEST_F(UpdateVer, EngineVersionIsTheHighestVersionId) {
  const struct {
    const char *text;
    int result;
    u32 id;
    const char *version;
  } rows[] = {
      {"[ENGINE1]\ncategory=engine\nversion=1.0.0.1\nversionid=5\n"
       "[engine2]\ncategory=engine\nversion=1.0.0.2\nversionid=9\n"
       "[ENGINE3]\ncategory=engine\nversion=1.0.0.3\nversionid=9\n"
       "[ENGINE4]\ncategory=bogus\nversion=9.9.9.9\nversionid=99\n"
       "[LOADER]\ncategory=module\nversion=8.8.8.8\nversionid=100\n",
       0, 9, "1.0.0.3"},
      {"[LOADER]\ncategory=module\nversion=8.8.8.8\nversionid=100\n", -3, 0, ""},
  };
  for (const auto &row : rows) {
    const std::string path = dir_.file("engine.ver");
    update_test::write_text(path, row.text);
    IniFileCacheRemove(path.c_str());
    u32 id = 0;
    char text[32] = "";
    EXPECT_EQ(upd_engine_version(path.c_str(), &id, text, sizeof text), row.result);
    EXPECT_EQ(id, row.id);
    EXPECT_STREQ(text, row.version);
    IniFileCacheRemove(path.c_str());
  }
  EXPECT_EQ(upd_engine_version(nullptr, nullptr, nullptr, 0), -1);
}

TEST_F(UpdateVer, ComponentSummaryCountsAndFills) {
  const std::string path = dir_.file("summary.ver");
  update_test::write_text(path,
                          "[PCU_A]\ncategory=Component\ndisplay_name=A\nversion=1.2.3.4\n"
                          "platform=WINNT64\nlanguage=1033\n"
                          "[MOD]\ncategory=module\n"
                          "[PCUB]\ncategory=component\ndisplay_name=B\nbuildMS=1\nbuildLS=2\n");
  EXPECT_EQ(upd_component_summary(path.c_str(), nullptr, 0), 2);
  ComponentSummary entries[2];
  EXPECT_EQ(upd_component_summary(path.c_str(), entries, sizeof entries - 1), -2);
  ASSERT_EQ(upd_component_summary(path.c_str(), entries, sizeof entries), 2);
  EXPECT_STREQ(entries[0].display_name, "A");
  EXPECT_STREQ(entries[0].section, "PCU_A");
  EXPECT_STREQ(entries[0].prefix, "PCU");
  EXPECT_EQ(entries[0].platform, 1);
  EXPECT_EQ(entries[0].language, 1033);
  EXPECT_EQ(entries[0].build, 0x0001000200030004ull);
  EXPECT_STREQ(entries[1].prefix, "PCUB");
  EXPECT_EQ(entries[1].build, 0x0000000100000002ull);
  IniFileCacheRemove(path.c_str());
}

TEST_F(UpdateVer, ListPackagesReadsHeadersAndDeletesUnreadableOnes) {
  const std::string dir = dir_.file("packages");
  fs::create_directory(dir);
  ASSERT_TRUE(update_test::make_package(
      dir + "/a.zup", "payload a", update_test::Signing::kNone,
      {"--set", "name=loader", "--set", "category=module", "--set", "build=42", "--set",
       "size=1000"}));
  ASSERT_TRUE(update_test::make_package(
      dir + "/b.zup", "payload b", update_test::Signing::kNone,
      {"--set", "name=engine", "--set", "category=module", "--set", "build=43"}));
  update_test::write_text(dir + "/broken.zup", "[update_info]\r\nfilesize=99\r\n");
  update_test::write_text(dir + "/other.txt", "not a package");
  fs::create_directory(dir + "/folder.zup");

  ComponentArray records;
  EXPECT_EQ(upd_list_packages(dir.c_str(), &records, 1, COMPONENT_TO_INSTALL), 2);
  ASSERT_EQ(records.GetSize(), 3);
  EXPECT_STREQ(records[1].name, "loader");
  EXPECT_EQ(records[1].build, 42u);
  EXPECT_EQ(records[1].size, 1000u);
  EXPECT_EQ(records[1].flags, COMPONENT_HAS_BUILD | COMPONENT_PRESENT | COMPONENT_TO_INSTALL);
  EXPECT_EQ(records[1].file, dir + "/a.zup");
  EXPECT_STREQ(records[2].name, "engine");
  EXPECT_EQ(records[2].size, static_cast<u64>(fs::file_size(dir + "/b.zup")));
  EXPECT_FALSE(fs::exists(dir + "/broken.zup"));
  EXPECT_TRUE(fs::exists(dir + "/other.txt"));
  EXPECT_TRUE(fs::is_directory(dir + "/folder.zup"));

  EXPECT_EQ(upd_installed_index("ENGINE", records.GetData(), 3), 2);
  EXPECT_EQ(upd_installed_index("trel", records.GetData(), 3), -1);
  records[2].flags |= COMPONENT_DOWNLOAD_FAILED;
  upd_delete_flagged_files(records.GetData(), 3, COMPONENT_DOWNLOAD_FAILED);
  EXPECT_TRUE(fs::exists(dir + "/a.zup"));
  EXPECT_FALSE(fs::exists(dir + "/b.zup"));
}

TEST(UpdateNames, PathsAndCharacterSets) {
  EXPECT_TRUE(upd_same_path("C:\\Dir\\File.ZUP", "c:/dir/file.zup"));
  EXPECT_FALSE(upd_same_path("/dir/a", "/dir/b"));
  EXPECT_FALSE(upd_same_path("/dir/a", "/dir/a/"));
  EXPECT_TRUE(upd_char_in_set('b', "abc"));
  EXPECT_FALSE(upd_char_in_set('d', "abc"));
  EXPECT_FALSE(upd_char_in_set(0, "abc"));
}

}  // namespace
