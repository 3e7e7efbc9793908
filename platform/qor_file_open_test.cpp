/*
 * Checks opening by path, by /dev/fd name and from an existing descriptor, using real files in
 * temporary directories. Tests judge an open by the returned record, the descriptor's flags, the
 * file's contents afterwards and the last error left behind. Table-driven tests build a new
 * directory for each row, so no row sees another's file. Lock tests hold the competing flock
 * through a separate open of the same file, in a child process or in this one, because such locks
 * belong to the open file and not to the process.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/lasterr.h"
#include "platform/param_list.h"
#include "platform/qor_file.h"
#include "platform/qor_file_testutil.h"
#include "platform/qor_time.h"

namespace {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

// Lets a test that returns early from a failed ASSERT still close its record; unique_ptr skips the
// call for null, so failed opens need no special case.
struct FileCloser {
  void operator()(_qor_file_t_ *f) const { qor_file_close(f); }
};
using File = std::unique_ptr<_qor_file_t_, FileCloser>;

// Compares kind and code packed together, so the same number recorded under another kind does not
// pass.
void expect_errno(int err) {
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, err));
}
void expect_own(int code) { EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, code)); }

TEST(QorFileOpen, Dispositions) {
  struct Case {
    const char *name;
    bool file_exists;
    u32 disposition;
    bool opens;
    int err;               // errno when it fails
    const char *contents;  // afterwards; null: no file
  };
  const Case cases[] = {
      {"create new, missing", false, QOR_CREATE_NEW, true, 0, ""},
      {"create new, existing", true, QOR_CREATE_NEW, false, EEXIST, "old"},
      {"create always, missing", false, QOR_CREATE_ALWAYS, true, 0, ""},
      {"create always, existing", true, QOR_CREATE_ALWAYS, true, 0, ""},
      {"open existing, missing", false, QOR_OPEN_EXISTING, false, ENOENT, nullptr},
      {"open existing, existing", true, QOR_OPEN_EXISTING, true, 0, "old"},
      {"open always, missing", false, QOR_OPEN_ALWAYS, true, 0, ""},
      {"open always, existing", true, QOR_OPEN_ALWAYS, true, 0, "old"},
      {"truncate existing, missing", false, QOR_TRUNCATE_EXISTING, false, ENOENT, nullptr},
      {"truncate existing, existing", true, QOR_TRUNCATE_EXISTING, true, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "f";
    if (c.file_exists) write_file(path, "old");
    // Clears what an earlier row left, so that a stale error cannot satisfy the check below.
    qor_lasterr_set(QOR_KIND_OWN, 0);
    // A write open makes its stream with fdopen, whose "w" does not truncate. So "old" survives
    // open-existing and open-always, and only dispositions carrying O_TRUNC empty the file.
    File f(qor_file_open(path.c_str(), nullptr, QOR_ACCESS_WRITE, c.disposition));
    EXPECT_EQ(f != nullptr, c.opens);
    if (!c.opens) expect_errno(c.err);
    // Closes the record before the file is read back by path.
    f.reset();
    EXPECT_EQ(read_file(path), c.contents ? c.contents : "<missing>");
  }
}

TEST(QorFileOpen, NewFilesHaveMode0600) {
  TempDir dir;
  // With the mask cleared, the mode seen below is exactly the one passed to open. The mask is
  // process-wide, so it is restored before any ASSERT can leave the test.
  const mode_t old_mask = umask(0);
  File f(qor_file_open((dir / "f").c_str(), nullptr, QOR_ACCESS_WRITE, QOR_CREATE_NEW));
  umask(old_mask);
  ASSERT_TRUE(f);
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(QorFileOpen, AccessModes) {
  struct Case {
    u32 access;
    bool can_read;
    bool can_write;
  };
  // Access 0 opens like a plain read. In the last row 0x10000 and 0x800000 both lie within the
  // ignored 0xFF0000, so the switch sees just the read bit.
  const Case cases[] = {
      {0, true, false},
      {QOR_ACCESS_READ, true, false},
      {QOR_ACCESS_WRITE, false, true},
      {QOR_ACCESS_READ_WRITE, true, true},
      // Bits without meaning on this platform.
      {QOR_ACCESS_READ | 0x30 | 0x10000 | 0x800000, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.access);
    TempDir dir;
    write_file(dir / "f", "data");
    File f(qor_file_open((dir / "f").c_str(), nullptr, c.access, QOR_OPEN_EXISTING));
    ASSERT_TRUE(f);
    const int flags = fcntl(qor_file_get_fd(f.get()), F_GETFL) & O_ACCMODE;
    EXPECT_EQ(flags != O_WRONLY, c.can_read);
    EXPECT_EQ(flags != O_RDONLY, c.can_write);
    char buf[8];
    // The file holds 4 bytes and the buffer 8, so a working read returns 4; on a write-only
    // descriptor any other result will do.
    EXPECT_EQ(qor_file_read(f.get(), buf, sizeof buf) == 4, c.can_read);
  }
}

// The codes are mapped before anything is opened, and unknown ones reach abort(). EXPECT_DEATH
// runs each call in a child process, so the test itself goes on.
TEST(QorFileOpenDeathTest, InvalidAccessOrDispositionAborts) {
  TempDir dir;
  write_file(dir / "f", "x");
  const std::string path = dir / "f";
  EXPECT_DEATH(qor_file_open(path.c_str(), nullptr, 4, QOR_OPEN_EXISTING), "");
  EXPECT_DEATH(qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ, 0), "");
  EXPECT_DEATH(qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ, 6), "");
}

// Holds an exclusive whole-file lock through a descriptor of its own.
struct LockHolder {
  int fd;
  // Non-blocking, so an unexpected competing lock fails the test instead of hanging it.
  explicit LockHolder(const std::string &path) : fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  // This is the only descriptor of its open file, so closing it also drops the lock.
  ~LockHolder() { close(fd); }
};

TEST(QorFileOpen, WholeFileLockTimesOut) {
  TempDir dir;
  const std::string path = dir / "f";
  write_file(path, "x");
  // The child never closes fd; the lock lasts until the holder's destructor kills the process.
  file_test::ChildHolding holder([&] {
    const int fd = open(path.c_str(), O_RDWR);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  ASSERT_TRUE(holder.ok());
  // Wait 0 makes a single attempt. Wait 1000 gives a step of max(200, 1000 / 5) = 200 ms, so six
  // attempts with five sleeps between them before the timeout is recorded.
  for (int wait_ms : {0, 1000}) {
    SCOPED_TRACE(wait_ms);
    qor_lasterr_set(QOR_KIND_OWN, 0);
    EXPECT_EQ(qor_file_open_wait(path.c_str(), nullptr, QOR_ACCESS_READ | QOR_ACCESS_LOCK,
                                 QOR_OPEN_EXISTING, wait_ms),
              nullptr);
    expect_own(QOR_E_TIMEOUT);
  }
  // Without the lock flag the lock is not consulted.
  EXPECT_TRUE(File(qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING)));
}

TEST(QorFileOpen, WholeFileLockTakenOnceReleased) {
  TempDir dir;
  const std::string path = dir / "f";
  write_file(path, "x");
  auto holder = std::make_unique<LockHolder>(path);
  // A wait of 5000 ms retries every 1000 ms: the first attempt fails, the lock goes at about 300
  // ms, and the second attempt gets it.
  std::thread releaser([&] {
    qor_sleep_ms(300);
    holder.reset();
  });
  File f(qor_file_open_wait(path.c_str(), nullptr, QOR_ACCESS_WRITE | QOR_ACCESS_LOCK,
                            QOR_OPEN_EXISTING, 5000));
  // Joined before the ASSERT, since returning with a joinable thread would terminate the program.
  releaser.join();
  ASSERT_TRUE(f);
  // Now this record holds it exclusively.
  const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Write access locks with LOCK_EX, so even a shared request from another open is refused.
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), -1);
  close(other);
}

TEST(QorFileOpen, SharedLocksCoexist) {
  TempDir dir;
  const std::string path = dir / "f";
  write_file(path, "x");
  File a(qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ | QOR_ACCESS_LOCK, QOR_OPEN_EXISTING));
  File b(qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ | QOR_ACCESS_LOCK, QOR_OPEN_EXISTING));
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  // Write access needs LOCK_EX, which conflicts with the two shared locks still held by a and b;
  // with no wait it fails at once.
  EXPECT_FALSE(File(qor_file_open(path.c_str(), nullptr, QOR_ACCESS_WRITE | QOR_ACCESS_LOCK,
                                  QOR_OPEN_EXISTING)));
}

TEST(QorFileOpen, DevFdAccessMustMatchTheDescriptor) {
  TempDir dir;
  write_file(dir / "f", "contents");
  struct Case {
    int open_flags;
    u32 access;
    bool opens;
  };
  // An appending descriptor is refused for writing only, as reads still honour seeks.
  const Case cases[] = {
      {O_RDONLY, QOR_ACCESS_READ, true},
      {O_RDONLY, QOR_ACCESS_WRITE, false},
      {O_RDONLY, QOR_ACCESS_READ_WRITE, false},
      {O_WRONLY, QOR_ACCESS_READ, false},
      {O_WRONLY, QOR_ACCESS_WRITE, true},
      {O_RDWR, QOR_ACCESS_READ, true},
      {O_RDWR, QOR_ACCESS_READ_WRITE, true},
      {O_RDWR | O_APPEND, QOR_ACCESS_WRITE, false},
      {O_RDWR | O_APPEND, QOR_ACCESS_READ, true},
      {O_PATH, QOR_ACCESS_READ, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.open_flags << " " << c.access);
    // Must stay open across the call below, because the name refers to this descriptor by number.
    const int fd = open((dir / "f").c_str(), c.open_flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name = "/dev/fd/" + std::to_string(fd);
    File f(qor_file_open(name.c_str(), nullptr, c.access, QOR_OPEN_EXISTING));
    EXPECT_EQ(f != nullptr, c.opens);
    if (!c.opens) expect_errno(EACCES);
    close(fd);
  }
}

TEST(QorFileOpen, DevFdUsesADuplicateAtPositionZero) {
  TempDir dir;
  write_file(dir / "f", "contents");
  const int fd = open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
  // A duplicate shares its file position with the original. Without the reset to 0 the read below
  // would start at byte 3 and return the 5 bytes "tents" instead of 8.
  ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
  const std::string name = "/dev/fd/" + std::to_string(fd);
  File f(qor_file_open(name.c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
  ASSERT_TRUE(f);
  EXPECT_NE(qor_file_get_fd(f.get()), fd);
  EXPECT_TRUE(file_test::cloexec(qor_file_get_fd(f.get())));
  char buf[16] = {};
  EXPECT_EQ(qor_file_read(f.get(), buf, sizeof buf - 1), 8);
  EXPECT_STREQ(buf, "contents");
  f.reset();
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the caller's descriptor stays open";

  // Here the truncation is done by ftruncate on the descriptor, as the path itself is never
  // opened.
  File t(qor_file_open(name.c_str(), nullptr, QOR_ACCESS_WRITE, QOR_CREATE_ALWAYS));
  ASSERT_TRUE(t);
  t.reset();
  EXPECT_EQ(read_file(dir / "f"), "");
  close(fd);
}

TEST(QorFileOpen, DescriptorsAreCloseOnExec) {
  TempDir dir;
  File f(qor_file_open((dir / "f").c_str(), nullptr, QOR_ACCESS_WRITE, QOR_CREATE_NEW));
  ASSERT_TRUE(f);
  EXPECT_TRUE(file_test::cloexec(qor_file_get_fd(f.get())));

  // Opened without O_CLOEXEC on purpose, so the flag found below must come from qor_file_fdopen.
  // The record then owns the descriptor, and g closes it.
  const int plain = open((dir / "f").c_str(), O_RDONLY);
  File g(qor_file_fdopen(plain, "r"));
  ASSERT_TRUE(g);
  EXPECT_TRUE(file_test::cloexec(plain));
}

TEST(QorFileOpen, LastFilenameIsPerThread) {
  TempDir dir;
  write_file(dir / "a", "");
  write_file(dir / "b", "");
  File a(qor_file_open((dir / "a").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
  std::string seen_by_other;
  std::thread other([&] {
    File b(qor_file_open((dir / "b").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
    // Copied inside the thread, whose own last_filename ends with it.
    seen_by_other = last_filename;
  });
  other.join();
  EXPECT_EQ(seen_by_other, dir / "b");
  EXPECT_EQ(std::string(last_filename), dir / "a");
  // A failed open leaves it alone.
  EXPECT_FALSE(File(qor_file_open((dir / "c").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING)));
  // The name is stored only after the open has succeeded, so "a" is still there.
  EXPECT_EQ(std::string(last_filename), dir / "a");
}

TEST(QorFileOpen, NamedStreamsOpenTheContainerButCarryNoData) {
  TempDir dir;
  write_file(dir / "f", "container");
  // Aligned because the raw bytes are used as a param_list below.
  alignas(8) unsigned char options[64];
  ASSERT_EQ(ParamListInit(options, sizeof options), 0);
  auto *list = reinterpret_cast<param_list *>(options);
  // Length 3 counts the terminating zero of "s1".
  ASSERT_EQ(ParamListAdd(list, sizeof options, PARAM_TAG_STREAM, "s1", 3), 0);

  // O_EXCL and O_TRUNC are dropped when a stream is named; otherwise this open would fail with
  // EEXIST on the existing container.
  File f(qor_file_open((dir / "f").c_str(), list, QOR_ACCESS_READ_WRITE, QOR_CREATE_NEW));
  ASSERT_TRUE(f) << "create-new does not apply to the container";
  EXPECT_EQ(read_file(dir / "f"), "container");
  char buf[4];
  qor_lasterr_set(QOR_KIND_OWN, 0);
  EXPECT_EQ(qor_file_read(f.get(), buf, sizeof buf), -1);
  expect_own(QOR_E_UNSPEC);
  EXPECT_EQ(qor_file_write(f.get(), "x", 1), -1);
  EXPECT_EQ(qor_file_get_size(f.get()), -1);
  // Seeking works without data: 5 from the start, then 2 further gives 7. A seek from the end is
  // refused, just as the size is.
  EXPECT_EQ(qor_file_seek(f.get(), 5, SEEK_SET), 5);
  EXPECT_EQ(qor_file_seek(f.get(), 2, SEEK_CUR), 7);
  EXPECT_EQ(qor_file_seek(f.get(), 0, SEEK_END), -1);
  EXPECT_EQ(qor_file_truncate(f.get(), 3), 0) << "other than length 0 at 0: no effect";
  EXPECT_EQ(qor_file_flush(f.get()), 0);
  qor_unix_attrs attrs;
  size_t size = sizeof attrs;
  EXPECT_EQ(qor_file_get_unix_attrs(f.get(), &attrs, &size), -1);
  expect_errno(EPERM);
}

}  // namespace
