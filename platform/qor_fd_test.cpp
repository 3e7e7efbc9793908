/*
 * Checks the descriptor-flag helpers on a pipe and on a file of the test's own, reading the flags
 * back with fcntl. The pipe's ends are closed midway, after which the same number serves as an
 * invalid descriptor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/qor_file_testutil.h"

namespace {

TEST(QorFd, StatusFlags) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(qor_fd_set_flags(p[0], O_NONBLOCK, 0), 0);
  EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(qor_fd_set_flags(p[0], O_NONBLOCK, O_NONBLOCK), 0) << "clear wins";
  EXPECT_FALSE(fcntl(p[0], F_GETFL) & O_NONBLOCK);

  EXPECT_FALSE(file_test::cloexec(p[1]));
  qor_fd_set_cloexec(p[1]);
  EXPECT_TRUE(file_test::cloexec(p[1]));
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(qor_fd_set_flags(p[0], O_NONBLOCK, 0), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EBADF));
  EXPECT_DEATH(qor_fd_set_cloexec(p[0]), "");
}

TEST(QorFd, NoatimeOnOwnFiles) {
  file_test::TempDir dir;
  file_test::write_file(dir / "f", "x");
  // The kernel grants O_NOATIME only to the file's owner or a privileged process, hence a file
  // created here.
  const int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  qor_fd_set_noatime(fd);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NOATIME) << "every kernel this runs on has it";
  close(fd);
}

}  // namespace
