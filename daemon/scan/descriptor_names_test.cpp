// The names records give passed descriptors, over real files in a
// temporary directory: a file by its path, wherever it moved since it was
// opened; a file without a path by what the kernel calls it.
#include "daemon/scan/descriptor_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/qor_file_testutil.h"

namespace {

std::string name_of(int fd) {
  std::unique_ptr<char, decltype(&free)> name(descriptor_name(fd), free);
  return name ? name.get() : "(none)";
}

TEST(DescriptorName, IsTheFilesPathOrWhatTheKernelCallsIt) {
  file_test::TempDir temp;
  char real[PATH_MAX];
  ASSERT_NE(realpath(temp.path().c_str(), real), nullptr);
  const std::string dir = real;
  const std::string kept = dir + "/kept", moved = dir + "/moved", gone = dir + "/gone",
                    linked = dir + "/linked";
  for (const std::string &path : {kept, moved, gone, linked}) file_test::write_file(path, "x");
  const int kept_fd = open(kept.c_str(), O_RDONLY | O_CLOEXEC);
  const int moved_fd = open(moved.c_str(), O_RDONLY | O_CLOEXEC);
  const int gone_fd = open(gone.c_str(), O_RDONLY | O_CLOEXEC);
  const int linked_fd = open(linked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(rename(moved.c_str(), (moved + "-later").c_str()), 0);
  ASSERT_EQ(unlink(gone.c_str()), 0);
  // Another file under the name the kernel gives the deleted one.
  file_test::write_file(gone + " (deleted)", "y");
  // Still linked under another name, but no longer under its own.
  ASSERT_EQ(link(linked.c_str(), (linked + "-other").c_str()), 0);
  ASSERT_EQ(unlink(linked.c_str()), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);

  struct Case {
    const char *what;
    int fd;
    std::string name;
  } cases[] = {
      {"a named file", kept_fd, kept},
      {"a file renamed since", moved_fd, moved + "-later"},
      {"a deleted file", gone_fd, gone + " (deleted)"},
      {"a file unlinked from its name", linked_fd, linked + " (deleted)"},
      {"a pipe", pipe_fds[0], "(none)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(name_of(c.fd), c.name);
    close(c.fd);
  }
  close(pipe_fds[1]);
}

}  // namespace
