// Root test of the shared temporary stream: with no shared memory to be had
// (a private IPC namespace whose segment size limit is one byte) publication
// moves the memory part into the backing file instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "transport/streams/shared_stream.h"
#include "transport/streams/stream_test_util.h"

namespace {

using namespace stream_test;

constexpr int kCannotSetUp = 77;

bool forbid_segments() {
  if (unshare(CLONE_NEWIPC) != 0) return false;
  const int fd = open("/proc/sys/kernel/shmmax", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, "1", 1) == 1;
  close(fd);
  return ok;
}

int publish_without_segments() {
  if (!forbid_segments()) return kCannotSetUp;
  const std::string data = content(10, 2);
  CSharedTempStream s;
  if (s.Init(nullptr, nullptr, STREAM_MODE_READ | STREAM_MODE_WRITE | STREAM_INIT_PUBLISH) != 0)
    return 10;
  if (s.Write(-1, data.data(), data.size()) != 10) return 11;
  if (s.Close() != STREAM_OK) return 12;
  char *name = nullptr;
  param_list *options = nullptr;
  if (s.GetName(&name, &options) != 1 || !name) return 13;
  if (ParamListHas(options, STREAM_OPT_SEGMENT) || ParamListHas(options, STREAM_OPT_MEMORY))
    return 14;
  if (read_file(name) != data) return 15;
  if (s.Open(STREAM_MODE_READ) != STREAM_OK || read_at(s, 0, 100) != data) return 16;
  return 0;
}

TEST(SharedStreamRootTest, WithoutSegmentsTheMemoryMovesIntoTheBackingFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private IPC namespace";
  const pid_t pid = fork();
  if (pid == 0) _exit(publish_without_segments());
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotSetUp) GTEST_SKIP() << "cannot limit shared memory here";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
