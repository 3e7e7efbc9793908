/*
 * Checks the way from a package-id file to an install-type record: matching the product code,
 * finding the record by its magic, copying its fields into the built-in row, and making that row
 * current. make_pkgid and bytes_of produce the file contents, which InstallRoot or a temporary
 * directory holds. itype_select writes into rows shared by the whole process, so values from one
 * test can remain in the next; the check of the built-in records therefore looks only at fields
 * that selection does not write. The test of install_type_init runs in a fresh process because it
 * changes the current record and the translator.
 */
#include "platform/install_type.h"

#include <gtest/gtest.h>

#include "platform/install_testutil.h"
#include "platform/language_table.h"
#include "platform/translate.h"

namespace {

using install_test::bytes_of;
using install_test::expect_eq;
using install_test::in_fresh_process;
using install_test::InstallRoot;
using install_test::make_pkgid;

// "TROVB" and "ZQNTWD_X" show that trailing characters are ignored, "TRO" that a code must cover a
// whole prefix, and "trov" that case matters.
TEST(InstallType, ProductCodesByPrefixInOrder) {
  const std::pair<const char *, int> cases[] = {
      {"TROVA2", 8}, {"TROVA", 8},    {"TROV", 7},   {"TROVB", 7}, {"TRO", 0},
      {"ZQNTWD", 3}, {"ZQNTWD_X", 3}, {"ZQNTHP", 6}, {"ZQNT", 1},  {"ZQLM", 4},
      {"ZQRC", 2},   {"ZORVS_64", 5}, {"trov", 0},   {"", 0},
  };
  for (const auto &[code, type] : cases) EXPECT_EQ(pkgid_product_type(code), type) << code;
}

TEST(InstallType, RecordIsFoundByItsMagicWithinTheFirst4096Bytes) {
  file_test::TempDir dir;
  const std::string rec = bytes_of(make_pkgid("TROV", 77));
  struct Case {
    std::string data;
    bool found;
  } cases[] = {
      {rec, true},
      {std::string(100, 'x') + rec, true},
      {std::string(4096 - 256, 'x') + rec, true},  // ends exactly at byte 4096
      {std::string(4096 - 255, 'x') + rec, false},
      {rec.substr(0, 255), false},
      {std::string(300, 'x'), false},
      {"", false},
  };
  // The same file is rewritten for every case. The data size is printed on a mismatch and tells
  // the cases apart.
  for (const Case &c : cases) {
    file_test::write_file(dir / "pkgid", c.data);
    package_id_record out{};
    EXPECT_EQ(pkgid_read((dir / "pkgid").c_str(), &out), c.found ? 1 : 0) << c.data.size();
    if (c.found) {
      // The right build number shows that copying began at the magic and not at the start of the
      // file.
      EXPECT_EQ(out.build, 77u);
    }
  }
  package_id_record out{};
  EXPECT_EQ(pkgid_read((dir / "missing").c_str(), &out), 0);
}

TEST(InstallType, SelectionCopiesThePackageFields) {
  InstallRoot install;
  package_id_record first = make_pkgid("TROVA2", 12);
  first.package_word1 = 1;
  first.package_word2 = 2;
  first.package_word3 = 3;
  // The low byte of 0x100 is zero, so a flag narrowed to one byte would come out false. The record
  // must compare the whole word.
  first.flag_word = 0x100;
  // All 64 bytes are filled, so the copy in the record has to be cut to 63 characters to end in a
  // terminator.
  memset(first.package_text1, 'a', sizeof first.package_text1);  // no terminator
  strcpy(first.package_text2, "second text");
  install.write_info("pkgid", bytes_of(first));

  install_type *r = itype_select(install.info().c_str(), nullptr, 0);
  ASSERT_NE(r, nullptr);
  // Equal pointers, not just equal contents: selection returns the built-in row itself.
  EXPECT_EQ(r, itype_record_by_type(ITYPE_TROVA));
  // The full code from the file is kept, although only its TROVA prefix chose the row.
  EXPECT_STREQ(r->product_code, "TROVA2");
  EXPECT_EQ(r->localization_version, 12u);
  EXPECT_EQ(r->package_word1, 1u);
  EXPECT_EQ(r->package_word2, 2u);
  EXPECT_EQ(r->package_word3, 3u);
  EXPECT_EQ(std::string(r->package_text1), std::string(63, 'a'));
  EXPECT_STREQ(r->package_text2, "second text");
  EXPECT_TRUE(r->package_flag);
  EXPECT_TRUE(r->is_appliance);

  // The second file brings the build number and the first text, nothing else.
  package_id_record second = make_pkgid("ZZZ", 99);
  strcpy(second.package_text1, "from pkgid2");
  // This value must not arrive; package_word1 stays 1 from the first file, just as the code "ZZZ"
  // is ignored.
  second.package_word1 = 41;
  install.write_info("pkgid2", bytes_of(second));
  r = itype_select(install.info().c_str(), nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->product_code, "TROVA2");
  EXPECT_EQ(r->localization_version, 99u);
  EXPECT_STREQ(r->package_text1, "from pkgid2");
  EXPECT_EQ(r->package_word1, 1u);

  // Explicit file names: info_dir is then the first file itself.
  install.write_info("other", bytes_of(make_pkgid("TROV", 5)));
  // The second path names no existing file. That is no error: the build number 5 of the first file
  // stands.
  r = itype_select((install.info() + "/other").c_str(), (install.info() + "/none").c_str(), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, ITYPE_TROV);
  EXPECT_EQ(r->localization_version, 5u);
  // The row is TROV this time, and make_pkgid leaves flag_word zero.
  EXPECT_FALSE(r->package_flag);
}

TEST(InstallType, CodesWithoutRecordSelectNothing) {
  InstallRoot install;
  // The first two codes are known, as types 3 and 5, but have no row; "XYZ" is unknown and gives
  // type 0. Both ways end in NULL.
  for (const char *code : {"ZQNTWD", "ZORVS", "XYZ"}) {
    install.write_info("pkgid", bytes_of(make_pkgid(code, 1)));
    EXPECT_EQ(itype_select(install.info().c_str(), nullptr, 0), nullptr) << code;
  }
  install.write_info("pkgid", "no record here");
  EXPECT_EQ(itype_select(install.info().c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(itype_select(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(itype_from_install_dirs(nullptr), nullptr);
  EXPECT_EQ(itype_select(nullptr, nullptr, 1), itype_default_record());
}

TEST(InstallType, BuiltInRecords) {
  const install_type *trov = itype_record_at(0);
  const install_type *trova = itype_record_at(1);
  ASSERT_NE(trov, nullptr);
  ASSERT_NE(trova, nullptr);
  // Index 2 is refused even in builds whose array holds more rows.
  EXPECT_EQ(itype_record_at(2), nullptr);
  EXPECT_EQ(itype_record_at(-1), nullptr);
  // 0 is the type of the default record, which the lookup by type must not reach.
  EXPECT_EQ(itype_record_by_type(0), nullptr);
  EXPECT_EQ(trov->type, ITYPE_TROV);
  EXPECT_EQ(trova->type, ITYPE_TROVA);
  EXPECT_STREQ(trov->product_name_upd, "trov_pkg_linux");
  EXPECT_STREQ(trova->product_name_upd, "trov_appl_linux");
  EXPECT_FALSE(trov->is_appliance);
  EXPECT_TRUE(trova->appliance_sys_upg_enabled);
  EXPECT_NE(std::string(trov->failsafe_url).find("/zorv_upd/pr6"), std::string::npos);
  const install_type *def = itype_default_record();
  EXPECT_EQ(def->type, 0);
  EXPECT_STREQ(def->ce_product, "endpoint_mac");
  EXPECT_TRUE(def->scanner_enabled);
  EXPECT_FALSE(def->program_components_disabled_fac);
}

TEST(InstallType, InitSelectsTheRecordAndNamesTheProduct) {
  InstallRoot install;
  install.write_info("pkgid", bytes_of(make_pkgid("TROV", 3)));
  in_fresh_process([&] {
    // Starts from another rule, so that the 1 read below can only come from install_type_init.
    translate_set_plural_rule(0);
    install_type_init(nullptr, install.info().c_str(), nullptr, 0);
    std::string failure;
    if (zorvs_itype != itype_record_by_type(ITYPE_TROV)) failure += "TROV not selected\n";
    // The name in the translated text is the record's product_info, passed to the translator by
    // install_type_init.
    failure += expect_eq("name", translate_ids("IDUS_T|${ProductName}"), "Zorv Trove Cache");
    if (translate_plural_rule() != 1) failure += "plural rule of en not selected\n";
    // Without an info directory the record stays.
    install_type_init(nullptr, nullptr, nullptr, 0);
    if (zorvs_itype != itype_record_by_type(ITYPE_TROV)) failure += "record dropped\n";
    // An info directory without package-id files drops it.
    install_type_init(nullptr, (install.root() + "/nothing").c_str(), nullptr, 0);
    if (zorvs_itype) failure += "record kept without package-id files\n";
    return failure;
  });
}

}  // namespace
