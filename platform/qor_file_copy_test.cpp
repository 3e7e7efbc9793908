/*
 * Runs whole-file copies in temporary directories and checks the result, the last error, the
 * target's contents and its attributes. A table covers the flag combinations with and without an
 * existing target. Separate tests cover timestamps, a missing source and a copy of a file onto
 * itself.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/qor_file_testutil.h"

namespace {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

std::string pattern(size_t n) {
  std::string s;
  // The period of 26 does not divide the copy's block of 4096 bytes, so a block lost, repeated or
  // swapped would shift the letters and show up in the comparison.
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(QorFileCopy, Flags) {
  // 10000 bytes are read as 4096, 4096 and 1808.
  const std::string source = pattern(10000);  // several blocks, the last one short
  struct Case {
    const char *name;
    const char *target;  // null: no target before the copy
    u32 flags;
    int result;
    int err;
    std::string expected;
  };
  const Case cases[] = {
      {"new target", nullptr, 0, 0, 0, source},
      {"existing target without flags", "old", 0, -1, EEXIST, "old"},
      {"replace", "old contents", QOR_COPY_REPLACE, 0, 0, source},
      {"replace, no target yet", nullptr, QOR_COPY_REPLACE, 0, 0, source},
      {"append", "old", QOR_COPY_APPEND, 0, 0, "old" + source},
      {"append, no target", nullptr, QOR_COPY_APPEND, -1, ENOENT, "<missing>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Source and target start with different modes, so the mode found afterwards tells whether the
    // attributes were carried over.
    write_file(dir / "src", source, 0640);
    if (c.target) write_file(dir / "dst", c.target, 0600);
    EXPECT_EQ(qor_file_copy((dir / "src").c_str(), nullptr, (dir / "dst").c_str(), nullptr, c.flags),
              c.result);
    if (c.result != 0) {
      EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, c.err));
    }
    EXPECT_EQ(read_file(dir / "dst"), c.expected);
    struct stat st;
    if (c.result == 0) {
      ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << "the source's mode travels along";
    } else if (c.target) {
      ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "a target left alone keeps its attributes";
    }
  }
}

TEST(QorFileCopy, CarriesTheTimes) {
  TempDir dir;
  write_file(dir / "src", "x");
  // The first entry is the access time, the second the modification time. The odd nanoseconds
  // would expose rounding to microseconds or seconds.
  struct timespec ts[2] = {{1100000000, 1}, {1200000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), ts, 0), 0);
  ASSERT_EQ(qor_file_copy((dir / "src").c_str(), nullptr, (dir / "dst").c_str(), nullptr, 0), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
}

TEST(QorFileCopy, MissingSourceLeavesNoTarget) {
  TempDir dir;
  EXPECT_EQ(qor_file_copy((dir / "nope").c_str(), nullptr, (dir / "dst").c_str(), nullptr, 0), -1);
  // The source is opened before the target, so this failure comes before anything could be
  // created.
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, ENOENT));
  EXPECT_FALSE(file_test::exists(dir / "dst"));
}

TEST(QorFileCopy, OntoItselfIsRefusedWithoutHarm) {
  TempDir dir;
  write_file(dir / "f", "precious");
  // The link gives the file a second name: the copy must compare device and inode, as the two
  // paths differ.
  ASSERT_EQ(symlink("f", (dir / "alias").c_str()), 0);
  // Without flags the existing target would already be refused at the open, so only these two
  // reach the same-file check.
  for (u32 flags : {QOR_COPY_REPLACE, QOR_COPY_APPEND}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(qor_file_copy((dir / "f").c_str(), nullptr, (dir / "alias").c_str(), nullptr, flags),
              -1);
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EINVAL));
    EXPECT_EQ(read_file(dir / "f"), "precious");
  }
}

}  // namespace
