// The update lock between processes, and the message codes of results.
#include "daemon/update/update_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// Checks the update lock on files in a fresh temporary directory, and the mapping from result
// codes to message codes. The lock tests take the lock in this process and try it again from a
// forked child, then put a link, a directory or a foreign file at the lock's name and expect a
// refusal. The fixture's directory goes away with whatever a test left in it.
class UpdateLock : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/update_lock_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/trov_update.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Exit status of a forked child's acquire: 0 got it, 1 refused.
  int child_acquire() {
    // The child opens the file itself and so has its own open file description; flock therefore
    // sets it against the parent's lock rather than sharing it.
    const pid_t pid = fork();
    if (pid == 0) {
      update_lock *lock = update_lock_acquire(path.c_str());
      // _exit ends the child without running the test program's exit handlers. The kernel drops
      // its lock at that point, but the file stays, since release was not called.
      _exit(lock ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which matches neither expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir, path;
};

TEST_F(UpdateLock, ExclusiveBetweenProcessesAndFreeAfterRelease) {
  update_lock *held = update_lock_acquire(path.c_str());
  ASSERT_NE(held, nullptr);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(child_acquire(), 1);
  update_lock_release(held);
  EXPECT_NE(lstat(path.c_str(), &st), 0);  // removed while still held
  EXPECT_EQ(child_acquire(), 0);
  // The last child left its lock file behind, so this also shows that a leftover file without a
  // holder does not block a new one.
  update_lock *again = update_lock_acquire(path.c_str());
  EXPECT_NE(again, nullptr);
  update_lock_release(again);
  update_lock_release(nullptr);
}

TEST_F(UpdateLock, RefusesALinkOrAnotherUsersFile) {
  const std::string target = dir + "/target";
  // The target does not exist, so an open that followed the link could create it.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(update_lock_acquire(path.c_str()), nullptr);
  struct stat st;
  EXPECT_NE(stat(target.c_str(), &st), 0);  // nothing created through the link
  unlink(path.c_str());

  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(update_lock_acquire(path.c_str()), nullptr);
  rmdir(path.c_str());

  // A second name of a file outside: never locked, never removed.
  FILE *outside = fopen(target.c_str(), "w");
  ASSERT_NE(outside, nullptr);
  fclose(outside);
  // The file now has two names and a link count of 2, which breaks the rule of one name even
  // though the caller owns it.
  ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(update_lock_acquire(path.c_str()), nullptr);
  EXPECT_EQ(stat(target.c_str(), &st), 0);
  unlink(path.c_str());
  unlink(target.c_str());

  // Giving a file to another user takes root rights, so this part runs only as root.
  if (geteuid() == 0) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(update_lock_acquire(path.c_str()), nullptr);
  }
}

// The table repeats kMessages, which is private to its own source file, so a changed code has to
// be changed in both. Messages are not unique: 0x1015 and 0x600F both give 0x26. The last rows
// take codes from gaps, such as 0x6013, and from outside the listed range, and expect the general
// message 0x4C.
TEST(UpdateErrorMessages, WholeTable) {
  const struct {
    u32 code;
    u8 message;
  } table[] = {
      {0x1001, 0x1F}, {0x1002, 0x20}, {0x1004, 0x21}, {0x1011, 0x22}, {0x1012, 0x23},
      {0x1013, 0x24}, {0x1014, 0x25}, {0x1015, 0x26}, {0x1016, 0x27}, {0x1017, 0x28},
      {0x1018, 0x29}, {0x1019, 0x2A}, {0x1101, 0x2B}, {0x1102, 0x2C}, {0x1103, 0x2D},
      {0x1104, 0x2E}, {0x1105, 0x4F}, {0x1201, 0x2F}, {0x1202, 0x30}, {0x1203, 0x31},
      {0x1204, 0x32}, {0x1205, 0x4D}, {0x1206, 0x51}, {0x1207, 0x5F}, {0x1208, 0x60},
      {0x2001, 0x61}, {0x2002, 0x34}, {0x2003, 0x35}, {0x2004, 0x33}, {0x2005, 0x65},
      {0x2010, 0x36}, {0x2011, 0x37}, {0x2012, 0x38}, {0x2101, 0x39}, {0x2102, 0x3A},
      {0x2103, 0x3B}, {0x2104, 0x3C}, {0x2105, 0x3D}, {0x2106, 0x3E}, {0x2107, 0x3F},
      {0x2108, 0x40}, {0x2201, 0x50}, {0x3001, 0x41}, {0x3002, 0x42}, {0x3101, 0x43},
      {0x3102, 0x44}, {0x3103, 0x45}, {0x3201, 0x46}, {0x3202, 0x47}, {0x3405, 0x54},
      {0x4001, 0x48}, {0x5001, 0x49}, {0x5002, 0x4E}, {0x5003, 0x55}, {0x5009, 0x5E},
      {0x6001, 0x01}, {0x6002, 0x02}, {0x6003, 0x03}, {0x6004, 0x04}, {0x6005, 0x05},
      {0x6006, 0x06}, {0x6007, 0x07}, {0x6008, 0x08}, {0x6009, 0x09}, {0x600A, 0x0A},
      {0x600B, 0x0B}, {0x600C, 0x0C}, {0x600D, 0x16}, {0x600F, 0x26}, {0x6010, 0x43},
      {0x6011, 0x0E}, {0x6012, 0x0F}, {0x6014, 0x12}, {0x6018, 0x13}, {0x6019, 0x14},
      {0x601A, 0x1D}, {0x601B, 0x0D}, {0x601C, 0x17}, {0x601D, 0x18}, {0x601E, 0x19},
      {0x601F, 0x1A}, {0x6020, 0x1B}, {0x6021, 0x1C}, {0x6022, 0x5C}, {0x6023, 0x5D},
      {0x7000, 0x53}, {0x7001, 0x52}, {0x7002, 0x5B},
      // Not in the table.
      {0, 0x4C}, {0x7FFF, 0x4C}, {0x6013, 0x4C}, {0x1003, 0x4C}, {0x600E, 0x4C},
      {0x1010, 0x4C}, {0x8000, 0x4C}, {0xFFFFFFFF, 0x4C},
  };
  for (const auto &row : table)
    EXPECT_EQ(upd_error_to_message(row.code), 0x0E000000u | row.message) << std::hex << row.code;
}

}  // namespace
