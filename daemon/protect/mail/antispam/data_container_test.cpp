// Data containers and file routines over real files in a temporary folder.
#include "daemon/protect/mail/antispam/data_container.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "daemon/protect/mail/antispam/as_platform.h"
#include "daemon/protect/mail/antispam/as_result.h"

namespace {

// Runs the containers and the platform file routines against real files, so that stored bytes,
// sizes and result codes are checked end to end. The fixture gives each test its own temporary
// folder, and Path and Slurp build names in it and read whole files back. The container tests put
// both file classes through the same limits where they agree and record where they differ. The
// last two tests need no folder and use plain TEST.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/antispam_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // If SetUp failed, dir_ is empty and the command names nothing to remove.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Path(const char *name) { return dir_ + "/" + name; }
  static std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(ContainerTest, ScrambledRoundTripWithAndWithoutRestore) {
  for (bool restore : {true, false}) {
    std::string path = Path(restore ? "restore" : "plain");
    AsDataContainer_QorFile out;
    ASSERT_TRUE(out.Create(path.c_str(), true, restore));
    char text[] = "abc";
    ASSERT_TRUE(out.Write(text, 3));
    // With restore the buffer must read "abc" again after the write; without it the buffer must
    // still hold the scrambled form.
    EXPECT_EQ(restore, std::string(text) == "abc") << "restore " << restore;
    ASSERT_TRUE(out.Close());
    EXPECT_NE(Slurp(path), "abc");
    EXPECT_EQ(Slurp(path).size(), 3u);

    AsDataContainer_QorFile in;
    // restore is false here because it affects Write alone; the scrambled argument is what makes
    // Read unscramble.
    ASSERT_TRUE(in.Open(path.c_str(), false, true, false));
    char back[4] = {};
    u32 got = 0;
    ASSERT_TRUE(in.Read(back, 3, &got));
    EXPECT_EQ(got, 3u);
    EXPECT_STREQ(back, "abc");
  }
}

TEST_F(ContainerTest, SeekAndReadAtTheEnd) {
  std::string path = Path("data");
  std::ofstream(path) << "0123456789";
  AsDataContainer_File file;
  AsDataContainer_QorFile qor;
  ASSERT_TRUE(file.Open(path.c_str(), false));
  ASSERT_TRUE(qor.Open(path.c_str(), false, false, false));
  for (AsDataContainer *c : {static_cast<AsDataContainer *>(&file),
                             static_cast<AsDataContainer *>(&qor)}) {
    u32 size = 0;
    ASSERT_TRUE(c->GetSize(&size));
    EXPECT_EQ(size, 10u);
    EXPECT_FALSE(c->Seek(11));
    ASSERT_TRUE(c->Seek(10));
    char buf[4];
    // Starts at 7 so that the later 0 proves Read set it.
    u32 got = 7;
    EXPECT_TRUE(c->Read(buf, 4, &got));
    EXPECT_EQ(got, 0u);
    // Two bytes remain from position 8 of 10, so a request for 4 yields 2.
    ASSERT_TRUE(c->Seek(8));
    EXPECT_TRUE(c->Read(buf, 4, &got));
    EXPECT_EQ(got, 2u);

    u8 *block = nullptr;
    EXPECT_FALSE(c->ReadBlock(&block, 10, 4, &got));
    EXPECT_EQ(block, nullptr);
    // The request for 100 bytes at offset 3 is cut to 10 - 3 = 7.
    ASSERT_TRUE(c->ReadBlock(&block, 3, 100, &got));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block), got), "3456789");
    c->FreeBlock(block);
  }
}

TEST_F(ContainerTest, FailedReadLeavesThePosition) {
  // A directory opens and has a size, but reading it fails.
  AsDataContainer_File file;
  if (!file.Open(dir_.c_str(), false)) GTEST_SKIP() << "directories do not open here";
  u32 size = 0;
  ASSERT_TRUE(file.GetSize(&size));
  ASSERT_GT(size, 2u);
  ASSERT_TRUE(file.Seek(2));
  char buf[8];
  u32 got = 5;
  EXPECT_FALSE(file.Read(buf, sizeof buf, &got));
  EXPECT_EQ(got, 0u);
  u8 *block = nullptr;
  EXPECT_FALSE(file.ReadBlock(&block, 2, 1, &got));
  file.FreeBlock(block);
  // The failed reads must not disturb the size limit: the end itself is accepted and one past it
  // is refused.
  EXPECT_TRUE(file.Seek(size));
  EXPECT_FALSE(file.Seek(size + 1));
}

TEST_F(ContainerTest, ClosedContainersRefuse) {
  AsDataContainer_File file;
  AsDataContainer_QorFile qor;
  EXPECT_FALSE(file.Open(Path("missing").c_str(), false));
  EXPECT_FALSE(qor.Open(Path("missing").c_str(), false, false, false));
  u32 size = 9;
  char buf[1];
  EXPECT_FALSE(file.GetSize(&size));
  EXPECT_FALSE(qor.GetSize(&size));
  EXPECT_FALSE(file.Read(buf, 1, &size));
  EXPECT_FALSE(qor.Write(buf, 1));
  // The two classes differ here: closing with nothing open succeeds for the plain file and fails
  // for the other.
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(qor.Close());
}

TEST_F(ContainerTest, FileRoutines) {
  EXPECT_EQ(as_remove(Path("missing").c_str()), 0u);
  std::string from = Path("from");
  // 10003 bytes are 30 buffers of 333 and 13 more, so the copy has to cope with a partial last
  // piece.
  std::ofstream(from) << std::string(10000, 'x') << "end";
  char buffer[333];
  EXPECT_EQ(as_file_copy(from.c_str(), Path("to").c_str(), buffer, sizeof buffer), 0u);
  EXPECT_EQ(Slurp(Path("to")), Slurp(from));
  // A missing source reports 6, yet the destination is expected to exist afterwards.
  EXPECT_EQ(as_file_copy(Path("missing").c_str(), Path("empty").c_str(), buffer, 1), 6u);
  EXPECT_TRUE(as_file_exists(Path("empty").c_str()));
  EXPECT_EQ(as_rename(Path("none").c_str(), Path("other").c_str()), 13u);
  EXPECT_TRUE(as_mkdir(Path("a/b/c").c_str()));
  // Repeating the call on an existing folder must succeed too.
  EXPECT_TRUE(as_mkdir(Path("a/b/c").c_str()));
}

TEST(AsPlatform, MemoryRoutines) {
  void *none = nullptr;
  try {
    as_free(&none);
    FAIL() << "freeing nothing must throw";
  } catch (const AS_result &r) {
    EXPECT_EQ(r.code(), 91u);
  }
  void *block = as_malloc(8);
  as_free(&block);
  EXPECT_EQ(block, nullptr);
  // Bytes compare as unsigned: 0x01 is below 0xff, which a signed comparison would reverse.
  EXPECT_EQ(as_memcmp("\x01", "\xff", 1), -1);
  EXPECT_EQ(as_memcmp("ab", "ab", 0), 0);
  EXPECT_EQ(as_memcmp("b", "a", 1), 1);
}

TEST(AsPlatform, LocalTimeRecord) {
  // Fixing the zone keeps the record independent of the machine's settings.
  setenv("TZ", "UTC", 1);
  tzset();
  u8 record[7];
  as_local_time(record);
  // The year is stored low byte first: 2024 is 0x07E8, held as E8 07.
  u16 year = static_cast<u16>(record[0] | record[1] << 8);
  EXPECT_GE(year, 2020);
  EXPECT_GE(record[2], 1);
  EXPECT_LE(record[2], 12);
}

}  // namespace
