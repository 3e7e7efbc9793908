// The hole-keeping copy on real files: a sparse source costs its data in
// the copy, offsets on both sides are kept, and the copy ends at the first
// failed write or read.
#include "platform/sparse_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/qor_file_testutil.h"

namespace {

constexpr off_t kMiB = 1024 * 1024;

// A file of size bytes holding data only at the given ranges, each filled
// with a byte of its own.
struct Range {
  off_t offset;
  off_t length;
};

// Needs names that do not exist yet, since O_EXCL refuses an old file. The data goes in first and
// ftruncate sets the size last, so space after the last range becomes a hole at the end. Size 0
// without ranges gives the empty file used as a destination. The caller closes the descriptor.
int make_file(const std::string &path, off_t size, std::initializer_list<Range> data) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  char fill = 'a';
  for (const Range &range : data) {
    // The first range is filled with 'a', the second with 'b', so ranges copied to each other's
    // place would show in a comparison.
    const std::string bytes(static_cast<size_t>(range.length), fill++);
    if (pwrite(fd, bytes.data(), bytes.size(), range.offset) != range.length) return -1;
  }
  if (ftruncate(fd, size) != 0) return -1;
  return fd;
}

// Reads with pread so that the descriptor's position, which the test checks afterwards, stays put.
// Holes come back as zero bytes.
std::string contents(int fd, off_t from) {
  std::string all;
  char chunk[65536];
  for (ssize_t n; (n = pread(fd, chunk, sizeof chunk, from)) > 0; from += n) all.append(chunk, n);
  return all;
}

// st_blocks counts units of 512 bytes whatever the file system's block size; holes take none, so
// this is what the file really costs.
off_t allocated(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_blocks * 512 : -1;
}

TEST(SparseCopy, HolesStayHolesAndOffsetsAreKept) {
  // A memory file system: it answers the hole queries on any kernel.
  file_test::TempDir dir("/dev/shm");
  struct Case {
    const char *name;
    off_t size;
    std::initializer_list<Range> data;
    off_t from, to;
  };
  // With from 4000 the first range gives only its last 96 bytes, at 0 in the copy, and the second
  // lands at 8 MiB - 4000. The source with only a hole has nothing to write, so its copy gets its
  // 64 MiB from ftruncate alone.
  const Case cases[] = {
      {"data, a hole, data, a hole at the end", 16 * kMiB,
       {{0, 4096}, {8 * kMiB, 8192}}, 0, 0},
      {"behind a header of an odd size", 16 * kMiB, {{0, 4096}, {8 * kMiB, 8192}}, 0, 100},
      {"from inside the source", 16 * kMiB, {{0, 4096}, {8 * kMiB, 8192}}, 4000, 0},
      {"only a hole", 64 * kMiB, {}, 0, 0},
      {"all data", 3 * kMiB / 2, {{0, 3 * kMiB / 2}}, 0, 7},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int in = make_file(dir / ("in" + std::to_string(n)), c.size, c.data);
    const int out = make_file(dir / ("out" + std::to_string(n++)), 0, {});
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    if (c.to > 0) {
      ASSERT_EQ(pwrite(out, std::string(c.to, 'h').data(), c.to, 0), c.to);
    }
    // The hole queries move this position, so a value no range starts at shows whether it was put
    // back.
    ASSERT_EQ(lseek(in, 12345, SEEK_SET), 12345);
    const SparseCopyResult result = sparse_copy(in, c.from, out, c.to);
    EXPECT_EQ(result.failure, SparseCopyFailure::kNone);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 12345) << "the source's position is its owner's";
    // Also compares the lengths: without the final sizing, a copy of a source ending in a hole
    // would come out short.
    EXPECT_EQ(contents(out, c.to), contents(in, c.from));
    EXPECT_EQ(contents(out, 0).substr(0, c.to), std::string(c.to, 'h'));
    off_t held = 0;
    for (const Range &range : c.data) held += range.length;
    // An odd offset can make a range touch one more page: 4096 bytes at offset 100 lie in two
    // pages. Two ranges therefore get two pages of slack, and c.to covers the header.
    EXPECT_LE(allocated(out), allocated(in) + 2 * 4096 + c.to) << "the copy costs what the source holds";
    EXPECT_LE(allocated(out), held + 4 * 4096 + c.to);
    close(in);
    close(out);
  }
}

int failed_writes = 0;
void count_failed_write(int) { ++failed_writes; }

// Writes past the file-size limit fail, each with a signal: the number of
// signals is the number of writes tried after the first failure plus one.
TEST(SparseCopy, StopsAtTheFirstFailedWrite) {
  file_test::TempDir dir;
  const int in = make_file(dir / "in", 8 * kMiB, {{0, 2 * kMiB}, {6 * kMiB, 2 * kMiB}});
  const int out = make_file(dir / "out", 0, {});
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process, so the handler has to be in place before the
  // limit drops. With it, the write returns EFBIG instead.
  struct sigaction counting = {}, previous;
  counting.sa_handler = count_failed_write;
  ASSERT_EQ(sigaction(SIGXFSZ, &counting, &previous), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so an unprivileged process can raise it again. The 8 MiB
  // source had to be made before this.
  small.rlim_cur = static_cast<rlim_t>(kMiB);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  failed_writes = 0;
  // Sixteen chunks of 64 KiB fill the allowed 1 MiB and the next write fails. A copy that went on
  // to the range at 6 MiB would raise a second signal.
  const SparseCopyResult result = sparse_copy(in, 0, out, 0);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(result.failure, SparseCopyFailure::kWrite);
  EXPECT_EQ(result.error, EFBIG);
  EXPECT_EQ(failed_writes, 1);
  struct stat st;
  ASSERT_EQ(fstat(out, &st), 0);
  EXPECT_EQ(st.st_size, kMiB) << "nothing written past the failure";
  close(in);
  close(out);
}

TEST(SparseCopy, FailuresOfEitherSide) {
  file_test::TempDir dir;
  const int data = make_file(dir / "data", kMiB, {{0, kMiB}});
  ASSERT_GE(data, 0);
  // A second descriptor on the same file: fstat and lseek work on it, so the failure comes from
  // pread itself.
  const int write_only = open((dir / "data").c_str(), O_WRONLY | O_CLOEXEC);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  const int out = make_file(dir / "out", 0, {});
  ASSERT_GE(write_only, 0);
  ASSERT_GE(full, 0);
  struct Case {
    const char *name;
    int in, out;
    SparseCopyFailure failure;
    int error;
  };
  const Case cases[] = {
      {"a source not open for reading", write_only, out, SparseCopyFailure::kRead, EBADF},
      {"a full device", data, full, SparseCopyFailure::kWrite, ENOSPC},
      {"a closed source", 1000, out, SparseCopyFailure::kRead, EBADF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const SparseCopyResult result = sparse_copy(c.in, 0, c.out, 0);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.error, c.error);
  }
  struct stat st;
  ASSERT_EQ(fstat(out, &st), 0);
  // Both failed reads used this file as destination; they return before the copy is sized, so it
  // stays empty.
  EXPECT_EQ(st.st_size, 0);
  for (int fd : {data, write_only, full, out}) close(fd);
}

}  // namespace
