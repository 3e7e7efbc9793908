/*
 * Exercises the package-id functions against real files. The write test sends standard output to a
 * file, reads the record back with pkgid_read and then lets itype_select choose a product from it.
 * The copy and pkgid3 tests add info files to an InstallRoot step by step, so the order of their
 * checks matters. The last test is a table of platform names and bitness words.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/install_testutil.h"
#include "platform/install_type.h"

namespace {

using install_test::bytes_of;
using install_test::InstallRoot;
using install_test::make_pkgid;

// pkgid_write's result, with what it wrote to standard output in *out.
int write_captured(const std::string &file, std::string *out, const char *code, const char *text1,
                   const char *text2) {
  // Output buffered so far must leave before descriptor 1 is switched, or it would land in the
  // captured file.
  fflush(stdout);
  const int saved = dup(1);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, 1);
  close(fd);
  const int rc = pkgid_write(code, 1, 2, 345, text1, 3, text2, 0x10);
  // pkgid_write has flushed its record by now when it succeeds, so switching back loses none of
  // it.
  dup2(saved, 1);
  close(saved);
  *out = file_test::read_file(file);
  return rc;
}

TEST(PackageId, WrittenRecordReadsBack) {
  file_test::TempDir dir;
  std::string data;
  // Taken before the write, so the record's creation time can't be lower.
  const time_t before = time(nullptr);
  ASSERT_EQ(write_captured(dir / "pkgid", &data, "TROVA_LONGER_THAN_THIRTY_ONE_BYTES_X",
                           std::string(100, 't').c_str(), "two"),
            0);
  ASSERT_EQ(data.size(), 256u);
  package_id_record rec{};
  ASSERT_EQ(pkgid_read((dir / "pkgid").c_str(), &rec), 1);
  // Over-long strings are cut, not refused: the 36-character code keeps 31 characters and the
  // 100-character text keeps 63, each still ended by a zero byte.
  EXPECT_STREQ(rec.product_code, "TROVA_LONGER_THAN_THIRTY_ONE_BY");
  EXPECT_EQ(std::string(rec.package_text1), std::string(63, 't'));
  EXPECT_STREQ(rec.package_text2, "two");
  EXPECT_EQ(rec.format_version, PKGID_FORMAT_VERSION);
  EXPECT_EQ(rec.build, 345u);
  EXPECT_EQ(rec.package_word1, 1u);
  EXPECT_EQ(rec.package_word3, 3u);
  EXPECT_EQ(rec.flag_word, 0x10u);
  EXPECT_GE(rec.created, static_cast<u64>(before));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.zero), sizeof rec.zero),
            std::string(sizeof rec.zero, '\0'));
  // The record selects its product like any installed one.
  EXPECT_EQ(itype_select((dir / "pkgid").c_str(), (dir / "none").c_str(), 0)->type, ITYPE_TROVA);
}

TEST(PackageId, CopyPrefersTheInstalledPair) {
  InstallRoot install;
  file_test::TempDir dir;
  const install_dirs dirs = [&] {
    // Static because d.slot points into these strings, which must outlive the lambda that fills
    // them.
    static std::string slots[INSTALL_DIR_SLOTS];
    install_dirs d{};
    for (int i = 0; i < INSTALL_DIR_SLOTS; ++i) {
      slots[i] = install.slot(i);
      d.slot[i] = slots[i].data();
    }
    return d;
  }();
  file_test::write_file(dir / "fallback", "fallback");
  install.write_info("pkgid", "installed");
  const std::string dest = dir / "dest";

  // Only pkgid: the fallback is copied, over an existing destination.
  file_test::write_file(dest, "old contents");
  EXPECT_EQ(pkgid_copy(&dirs, (dir / "fallback").c_str(), dest.c_str()), 0);
  EXPECT_EQ(file_test::read_file(dest), "fallback");

  // With the second file present the pair is complete, and the installed pkgid wins over the
  // fallback.
  install.write_info("pkgid2", "second");
  EXPECT_EQ(pkgid_copy(&dirs, (dir / "fallback").c_str(), dest.c_str()), 0);
  EXPECT_EQ(file_test::read_file(dest), "installed");

  EXPECT_EQ(pkgid_copy(nullptr, (dir / "fallback").c_str(), dest.c_str()), 0);
  EXPECT_EQ(file_test::read_file(dest), "fallback");
  // Without directories and fallback there is no source at all; in the next check there is one,
  // but the file doesn't exist.
  EXPECT_EQ(pkgid_copy(nullptr, nullptr, dest.c_str()), -1);
  EXPECT_EQ(pkgid_copy(nullptr, (dir / "missing").c_str(), dest.c_str()), -1);
}

TEST(PackageId, Pkgid3Matches) {
  InstallRoot install;
  const std::string etc = install.slot(INSTALL_DIR_EETC);
  EXPECT_EQ(pkgid3_matches(etc.c_str(), 3, 7), 0);  // no file
  install.write_info("pkgid3", "3 7\nrest");
  EXPECT_EQ(pkgid3_matches(etc.c_str(), 3, 7), 1);
  EXPECT_EQ(pkgid3_matches(etc.c_str(), 3, 8), 0);
  // One number isn't enough: the missing second one must not pass for the 0 asked for.
  install.write_info("pkgid3", "3\n");
  EXPECT_EQ(pkgid3_matches(etc.c_str(), 3, 0), 0);
  EXPECT_EQ(pkgid3_matches(nullptr, 3, 7), 0);
}

TEST(PackageId, PlatformNames) {
  // Names depend on case and on the whole code: the lower-case code and the one with _X appended
  // are both unknown.
  const std::pair<const char *, const char *> cases[] = {
      {"ZQNT_MAC", "mac"},
      {"ZQRC_MAC", "mac"},
      {"ZQNTWD_MAC", "mac"},
      {"ZORVS_32_DEB", "linux32deb"},
      {"zorvs_32_deb", "unknown"},
      {"ZORVS_64_SOL10", "solaris1064"},
      {"ZQNTWD_64_LNX", "linux64"},
      {"ZQNT_64_LNX_X", "unknown"},
      {"", "unknown"},
  };
  for (const auto &[code, name] : cases) EXPECT_STREQ(platform_name_for_code(code), name) << code;
  // In x6432 both widths occur, and 32 wins.
  const std::pair<const char *, const char *> words[] = {
      {"ZORVS_32_DEB", "32bit"}, {"ZORVS_64_RPM", "64bit"}, {"ZQNT_MAC", "multi"},
      {"x6432", "32bit"},        {"other", "unknown"},      {nullptr, "unknown"},
  };
  for (const auto &[text, word] : words) EXPECT_STREQ(platform_bitness_word(text), word);
}

}  // namespace
