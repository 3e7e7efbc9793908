/*
 * Checks file status, unix attributes, times and free space against real files in temporary
 * directories. Results are compared with what stat and lstat report, and failures also with the
 * last error that the call recorded. Several checks run once by path and once through "/dev/fd/N"
 * for an open descriptor of the same file, since both routes must agree. Links get special
 * attention: reading goes through them, while setting must leave the target alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/lasterr.h"
#include "platform/qor_file_testutil.h"
#include "platform/qor_path.h"
#include "platform/qor_time.h"

namespace {

using file_test::TempDir;
using file_test::write_file;

// Builds the value qor_lasterr_get returns after a failed system call, so that kind and number are
// compared together.
u64 errno_err(int e) { return qor_lasterr_pack(QOR_KIND_ERRNO, e); }

TEST(QorStat, TypesLinksAndTrailingSeparators) {
  TempDir dir;
  write_file(dir / "f", "12345");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  // The link targets are relative and so resolve inside the temporary directory, where the links
  // themselves lie.
  ASSERT_EQ(symlink("d", (dir / "dlink").c_str()), 0);
  ASSERT_EQ(symlink("f", (dir / "flink").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
  // A FIFO is neither a regular file nor a directory, so its lookup succeeds with flags 0.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int result;
    u32 flags;
  };
  const Case cases[] = {
      {dir / "f", 0, QOR_FILE_REGULAR},
      {dir / "d", 0, QOR_FILE_DIRECTORY},
      {dir / "d//", 0, QOR_FILE_DIRECTORY},
      {dir / "dlink", 0, QOR_FILE_DIRECTORY | QOR_FILE_SYMLINK},
      {dir / "dlink/", 0, QOR_FILE_DIRECTORY | QOR_FILE_SYMLINK},
      {dir / "flink", 0, QOR_FILE_REGULAR | QOR_FILE_SYMLINK},
      {dir / "fifo", 0, 0},
      {dir / "dangling", -1, ~u32{0}},
      {dir / "missing", -1, ~u32{0}},
      {"/", 0, QOR_FILE_DIRECTORY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Starting from zeros shows that the failure values were written by qor_stat and not left
    // over.
    qor_file_info info{};
    EXPECT_EQ(qor_stat(c.path.c_str(), -1, &info), c.result);
    EXPECT_EQ(info.flags, c.flags);
    if (c.result != 0) {
      EXPECT_EQ(info.size, -1);
      EXPECT_EQ(info.mtime, ~u64{0});
      EXPECT_EQ(qor_lasterr_get(), errno_err(ENOENT));
    }
  }
  // Without an out the path is never looked at, so even a name that need not exist gives 0.
  EXPECT_EQ(qor_stat("/whatever", -1, nullptr), 0);
}

TEST(QorStat, PathInfoOfPathsAndDescriptors) {
  TempDir dir;
  write_file(dir / "f", "12345");
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  const int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor's number is known only at run time, so the second name is built from it.
  for (const std::string &path : {dir / "f", "/dev/fd/" + std::to_string(fd)}) {
    SCOPED_TRACE(path);
    u64 mtime = 0;
    i64 size = 0;
    u32 flags = 0;
    ASSERT_EQ(qor_path_get_info(path.c_str(), nullptr, &mtime, &size, &flags), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(flags, QOR_FILE_REGULAR);
    EXPECT_EQ(mtime, qor_unix_to_filetime(st.st_mtime));
    u32 type = 0;
    u64 only_mtime = 0;
    EXPECT_EQ(qor_path_get_type(path.c_str(), nullptr, &type), 0);
    EXPECT_EQ(type, QOR_FILE_REGULAR);
    EXPECT_EQ(qor_path_get_mtime(path.c_str(), nullptr, &only_mtime), 0);
    EXPECT_EQ(only_mtime, mtime);
  }
  close(fd);
}

TEST(QorUnixAttrs, GetFollowsLinksAndChecksTheSize) {
  TempDir dir;
  write_file(dir / "f", "x", 0640);
  ASSERT_EQ(symlink("f", (dir / "link").c_str()), 0);
  qor_unix_attrs attrs;
  // 16 bytes are too few. The failed call stores the needed 40 in size, and the next call passes
  // that value on unchanged.
  size_t size = 16;
  EXPECT_EQ(qor_path_get_unix_attrs((dir / "f").c_str(), nullptr, &attrs, &size), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, 40u);
  ASSERT_EQ(qor_path_get_unix_attrs((dir / "link").c_str(), nullptr, &attrs, &size), 0);
  EXPECT_EQ(u32(attrs.magic), QOR_UNIX_ATTRS_MAGIC);
  // The mode read back includes the file type, not just the permissions.
  EXPECT_EQ(u32(attrs.mode), static_cast<u32>(S_IFREG | 0640));
  // The test created the file, so its owner is the effective user.
  EXPECT_EQ(u32(attrs.uid), geteuid());
}

TEST(QorUnixAttrs, SetAppliesModeTimesAndOwner) {
  TempDir dir;
  write_file(dir / "f", "x", 0644);
  qor_unix_attrs attrs;
  size_t size = sizeof attrs;
  ASSERT_EQ(qor_path_get_unix_attrs((dir / "f").c_str(), nullptr, &attrs, &size), 0);
  // The type bits are left in on purpose: setting must ignore them and apply only 0600.
  attrs.mode = S_IFREG | 0600;
  attrs.atime_sec = 1300000000;
  attrs.atime_nsec = 42;
  attrs.mtime_sec = 1400000000;
  // The largest valid nanosecond part, with 42 above, shows that nothing is rounded to
  // microseconds on the way.
  attrs.mtime_nsec = 999999999;
  // Read access is enough, because changing mode and times through a descriptor depends on owning
  // the file and not on how it was opened.
  const int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  for (const std::string &path : {dir / "f", "/dev/fd/" + std::to_string(fd)}) {
    SCOPED_TRACE(path);
    // Puts the mode back before each round; otherwise the second would find 0600 already there and
    // prove nothing about it.
    ASSERT_EQ(chmod((dir / "f").c_str(), 0644), 0);
    ASSERT_EQ(qor_path_set_unix_attrs(path.c_str(), nullptr, &attrs, sizeof attrs), 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_atim.tv_sec, 1300000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 42);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
  }
  close(fd);
  // The structure has 40 bytes, so 41 tests that a size one too large is refused.
  EXPECT_EQ(qor_path_set_unix_attrs((dir / "f").c_str(), nullptr, &attrs, 41), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
  EXPECT_EQ(qor_path_set_unix_attrs((dir / "missing").c_str(), nullptr, &attrs, sizeof attrs), -1);
  EXPECT_EQ(qor_lasterr_get(), errno_err(ENOENT));
}

TEST(QorUnixAttrs, SettersDoNotFollowAFinalLink) {
  TempDir dir;
  write_file(dir / "f", "x", 0644);
  ASSERT_EQ(symlink("f", (dir / "link").c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat((dir / "f").c_str(), &before), 0);
  qor_unix_attrs attrs;
  size_t size = sizeof attrs;
  ASSERT_EQ(qor_path_get_unix_attrs((dir / "f").c_str(), nullptr, &attrs, &size), 0);
  attrs.mode = S_IFREG | 0666;
  attrs.mtime_sec = 1000;
  // Linux does not change the mode of a symbolic link, so the mode step fails and the whole call
  // gives -1. It must not fall back to changing the target.
  EXPECT_EQ(qor_path_set_unix_attrs((dir / "link").c_str(), nullptr, &attrs, sizeof attrs), -1);
  const qor_times times = {1000, 0, 1000, 0};
  EXPECT_EQ(qor_set_times(-1, (dir / "link").c_str(), &times), 0) << "the link's own times";

  struct stat after, link_st;
  ASSERT_EQ(stat((dir / "f").c_str(), &after), 0);
  // Neither call may have reached the file: mode 0666 and time 1000 would both show here.
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // lstat looks at the link itself, which is where the time must have gone.
  ASSERT_EQ(lstat((dir / "link").c_str(), &link_st), 0);
  EXPECT_EQ(link_st.st_mtim.tv_sec, 1000);

  // Asking for the target: its canonical name.
  char real[4096];
  // The resolved name contains no link, so the same attributes that were refused above can now be
  // applied.
  ASSERT_EQ(qor_realpath((dir / "link").c_str(), nullptr, real, sizeof real), 0);
  EXPECT_EQ(qor_path_set_unix_attrs(real, nullptr, &attrs, sizeof attrs), 0);
  ASSERT_EQ(stat((dir / "f").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
}

TEST(QorTimes, DescriptorRoundTrip) {
  TempDir dir;
  write_file(dir / "f", "x");
  const int fd = open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
  // The order is access seconds and nanoseconds, then modification seconds and nanoseconds. Four
  // different values would expose any that were swapped.
  const qor_times set = {1500000000, 1, 1600000000, 2};
  ASSERT_EQ(qor_set_times(fd, nullptr, &set), 0);
  qor_times got{};
  ASSERT_EQ(qor_fd_get_times(fd, &got), 0);
  EXPECT_EQ(i64(got.atime_sec), 1500000000);
  EXPECT_EQ(u32(got.atime_nsec), 1u);
  EXPECT_EQ(i64(got.mtime_sec), 1600000000);
  EXPECT_EQ(u32(got.mtime_nsec), 2u);
  close(fd);
  // The descriptor is closed by now, so reading and setting must both report failure as 1, here
  // with EBADF.
  EXPECT_EQ(qor_fd_get_times(fd, &got), 1);
  EXPECT_EQ(qor_lasterr_get(), errno_err(EBADF));
  EXPECT_EQ(qor_set_times(fd, nullptr, &set), 1);
}

TEST(QorFs, AvailableSpace) {
  TempDir dir;
  EXPECT_GT(qor_fs_available(dir.path().c_str()), 0);
  // The -1 cannot be confused with a full file system, which would give 0.
  EXPECT_EQ(qor_fs_available((dir / "missing").c_str()), -1);
  EXPECT_EQ(qor_lasterr_get(), errno_err(ENOENT));
  EXPECT_EQ(qor_path_set_attributes((dir / "missing").c_str(), nullptr, 0x20), 0);
}

}  // namespace
