/*
 * Runs the temporary-file and unique-name functions on the real file system, with a TempDir for
 * the tests that create something. The checks cover the path written to the buffer, the file or
 * descriptor behind it, its permissions and the last error. TmpdirOverride redirects TMPDIR where
 * the default directory matters. The callbacks of the unique-name tests log their candidates in
 * the shared vector tried, so a test clears it before using them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/qor_file_testutil.h"

namespace {

using file_test::exists;
using file_test::TempDir;

// Sets TMPDIR for one test and restores it afterwards.
class TmpdirOverride {
 public:
  // A null value unsets TMPDIR. The old text is copied before the change, because setenv may
  // invalidate what getenv returned.
  explicit TmpdirOverride(const char *value) {
    const char *old = getenv("TMPDIR");
    had_ = old != nullptr;
    if (old) old_ = old;
    if (value)
      setenv("TMPDIR", value, 1);
    else
      unsetenv("TMPDIR");
  }
  ~TmpdirOverride() {
    // had_ tells an unset variable from an empty one, so both come back as they were.
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  bool had_;
  std::string old_;
};

TEST(QorTempfile, TmpdirComesFromTheEnvironment) {
  char buf[64];
  {
    TmpdirOverride env(nullptr);
    EXPECT_EQ(qor_get_tmpdir(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp");
  }
  TmpdirOverride env("/var/tmp/somewhere");
  // Ten bytes hold the nine characters of "/var/tmp/" and the terminator; the rest of the value is
  // cut.
  qor_get_tmpdir(buf, 10);
  EXPECT_STREQ(buf, "/var/tmp/");
}

// Checks the name "<dir>/<name>.XXXXXX" with a filled-in suffix.
void expect_temp_name(const std::string &path, const std::string &dir, const std::string &name) {
  const std::string prefix = dir + "/" + name + ".";
  // A mismatch here ends this helper but not the test that called it.
  ASSERT_EQ(path.size(), prefix.size() + 6) << path;
  EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
  EXPECT_EQ(path.find("XXXXXX"), std::string::npos) << path;
}

TEST(QorTempfile, CreatesUniqueFilesAndDirectories) {
  TempDir dir;
  const std::string with_sep = dir.path() + "/";
  char path[256];

  // The directory is passed with a trailing separator while the expected path has a single one, so
  // a doubled separator would fail the length check.
  _qor_file_t_ *f = qor_file_create_temp("QOR", path, sizeof path, with_sep.c_str());
  ASSERT_NE(f, nullptr);
  expect_temp_name(path, dir.path(), "QOR");
  EXPECT_TRUE(file_test::cloexec(qor_file_get_fd(f)));
  EXPECT_EQ(qor_file_write(f, "hello", 5), 5);
  // Reading and writing share one file position, so it must go back to the start before the read.
  EXPECT_EQ(qor_file_seek(f, 0, SEEK_SET), 0);
  char buf[8] = {};
  EXPECT_EQ(qor_file_read(f, buf, 5), 5) << "opened for reading and writing";
  qor_file_close(f);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  // The mask drops the file type bits; what remains is access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A repeated name would leave the set with fewer than five entries. The files stay in place, so
  // later calls have to avoid them.
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) {
    const int fd = qor_mkstemp_path("NL", path, sizeof path, dir.path().c_str());
    ASSERT_GE(fd, 0);
    expect_temp_name(path, dir.path(), "NL");
    // The descriptor is the file at the name, open for writing.
    ASSERT_EQ(write(fd, "x", 1), 1);
    struct stat by_fd, by_name;
    ASSERT_EQ(fstat(fd, &by_fd), 0);
    ASSERT_EQ(stat(path, &by_name), 0);
    // Equal inode numbers show that the descriptor and the path lead to the same file.
    EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
    EXPECT_EQ(by_name.st_size, 1);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    names.insert(path);
  }
  EXPECT_EQ(names.size(), 5u);

  // This compares pointers: success hands back the caller's own buffer.
  ASSERT_EQ(qor_mkdtemp_path("d", path, sizeof path, dir.path().c_str()), path);
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(QorTempfile, DefaultsToTheTemporaryDirectory) {
  TempDir dir;
  TmpdirOverride env(dir.path().c_str());
  char path[256];
  const int fd = qor_mkstemp_path("x", path, sizeof path, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  expect_temp_name(path, dir.path(), "x");
}

TEST(QorTempfile, APathThatDoesNotFitFails) {
  TempDir dir;
  // "/name.XXXXXX" has 12 characters, so a directory path of 8 needs 8 + 12 + 1 = 21 bytes. The
  // first call gets one byte less and must fail, the second gets exactly enough.
  const size_t exact = dir.path().size() + strlen("/name.XXXXXX") + 1;
  std::vector<char> path(exact - 1);
  EXPECT_EQ(qor_mkstemp_path("name", path.data(), path.size(), dir.path().c_str()), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, ENAMETOOLONG));
  path.resize(exact);
  const int fd = qor_mkstemp_path("name", path.data(), path.size(), dir.path().c_str());
  EXPECT_GE(fd, 0);
  close(fd);
}

std::vector<std::string> tried;
int refuse_all(const char *path) {
  tried.push_back(path);
  return -1;
}
// Counts through the size of tried, so the vector must be empty when the search starts.
int accept_third(const char *path) {
  tried.push_back(path);
  return tried.size() == 3 ? 0 : -1;
}

TEST(QorUniqueName, GivesUpAfterExactly32Attempts) {
  TempDir dir;
  // The directory sub does not exist yet; the search has to create it before the first candidate
  // is tried.
  const std::string pattern = dir / "sub/ndl%u.dat";
  char dst[256];
  tried.clear();
  EXPECT_EQ(qor_unique_name_try(pattern.c_str(), dst, sizeof dst, refuse_all), -1);
  EXPECT_EQ(tried.size(), 32u);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_EXISTS));
  EXPECT_STREQ(dst, "");
  EXPECT_TRUE(exists(dir / "sub")) << "the pattern's directory is created";
  const std::set<std::string> distinct(tried.begin(), tried.end());
  // No candidate repeats, because the counter moves by the same nonzero step after each refusal.
  EXPECT_EQ(distinct.size(), 32u);
  for (const std::string &t : tried) EXPECT_EQ(t.rfind(dir / "sub/ndl", 0), 0u) << t;
}

TEST(QorUniqueName, StopsAtTheFirstAcceptedName) {
  TempDir dir;
  TmpdirOverride env(dir.path().c_str());
  char dst[256];
  tried.clear();
  // Without a separator in the pattern the name goes into the temporary directory, here the one
  // set through TMPDIR.
  ASSERT_EQ(qor_unique_name_try("trov_export.%u", dst, sizeof dst, accept_third), 0);
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(tried[2], dst);
  EXPECT_EQ(std::string(dst).rfind(dir.path() + "/trov_export.", 0), 0u);
}

TEST(QorUniqueName, BufferTooSmall) {
  TempDir dir;
  tried.clear();
  // Room for the directory and a terminator but not for the separator: a path of 8 characters
  // gives 9 bytes where 10 are needed.
  std::vector<char> dst(dir.path().size() + 1);
  const std::string pattern = dir / "x%08x";
  EXPECT_EQ(qor_unique_name_try(pattern.c_str(), dst.data(), dst.size(), refuse_all), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_BUFFER_TOO_SMALL));
  EXPECT_STREQ(dst.data(), "");
  // The directory fits, the name would be cut: no try with a wrong name.
  dst.resize(dir.path().size() + 8);
  // With a directory path of 8 characters the buffer has 16 bytes. The directory and separator
  // take 9, leaving 7, but x%08x prints 9 characters.
  EXPECT_EQ(qor_unique_name_try(pattern.c_str(), dst.data(), dst.size(), refuse_all), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_BUFFER_TOO_SMALL));
  EXPECT_TRUE(tried.empty());
}

TEST(QorUniqueName, CreatesFilesExclusively) {
  TempDir dir;
  const std::string pattern = dir / "log%u.txt";
  char first[256], second[256];
  ASSERT_EQ(qor_unique_file_create(pattern.c_str(), first, sizeof first), 0);
  // Should both calls start from the same counter, the exclusive create refuses the taken name and
  // the step leads to another.
  ASSERT_EQ(qor_unique_file_create(pattern.c_str(), second, sizeof second), 0);
  EXPECT_STRNE(first, second);
  EXPECT_TRUE(exists(first));
  EXPECT_TRUE(exists(second));

  // A pattern without a number names one file: taken, every try fails.
  const std::string fixed = dir / "fixed";
  file_test::write_file(fixed, "keep");
  EXPECT_EQ(qor_unique_file_create(fixed.c_str(), first, sizeof first), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_EXISTS));
  // The unchanged content shows that the failed tries neither truncated nor replaced the file.
  EXPECT_EQ(file_test::read_file(fixed), "keep");
}

}  // namespace
