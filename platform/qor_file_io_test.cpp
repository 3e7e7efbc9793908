/*
 * Exercises transfers, seeks, truncation, line reads, attributes and byte-range locks on real
 * files in temporary directories. Many checks depend on the state left by the step before: the
 * position, pending data and whether the file has a stdio stream yet. Written contents are often
 * compared only after the handle is closed, so that buffered data has reached the file. The lock
 * tests use a second process, since POSIX record locks of one process do not conflict with each
 * other.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/qor_file_testutil.h"
#include "platform/qor_time.h"

namespace {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

struct FileCloser {
  void operator()(_qor_file_t_ *f) const { qor_file_close(f); }
};
using File = std::unique_ptr<_qor_file_t_, FileCloser>;

// Creates a missing file but never truncates, so contents prepared with write_file are still
// there.
File open_rw(const std::string &path, u32 extra = 0) {
  return File(qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ_WRITE | extra, QOR_OPEN_ALWAYS));
}

// An error and the end of the file both give an empty string; tests that must tell them apart call
// qor_file_read themselves.
std::string read_n(_qor_file_t_ *f, size_t n) {
  std::string s(n, '\0');
  const ssize_t got = qor_file_read(f, &s[0], n);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

TEST(QorFileIo, ReadAfterWriteSeesTheCurrentPosition) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  File f = open_rw(dir / "f");
  ASSERT_TRUE(f);
  // The position runs 0 to 2 by this read, to 4 by writing "ab" over "23", to 7 by reading "456",
  // to 9 by writing "XY" over "78", leaving only "9". Each step turns the direction, so a missing
  // reposition between them would show.
  EXPECT_EQ(read_n(f.get(), 2), "01");
  EXPECT_EQ(qor_file_write(f.get(), "ab", 2), 2);
  EXPECT_EQ(read_n(f.get(), 3), "456");
  EXPECT_EQ(qor_file_write(f.get(), "XY", 2), 2);
  EXPECT_EQ(read_n(f.get(), 10), "9");
  EXPECT_EQ(read_n(f.get(), 10), "") << "end of file";
  f.reset();
  EXPECT_EQ(read_file(dir / "f"), "01ab456XY9");
}

// A file opened only to read serves large reads from the descriptor until a
// small read or a line read gives it a buffered stream; the position must
// carry across, whichever order they come in.
TEST(QorFileIo, LargeAndSmallReadsOfAReadOnlyFileKeepOnePosition) {
  TempDir dir;
  std::string content;
  // The numbered lines differ from one another, so a skipped or repeated stretch cannot pass
  // unnoticed.
  for (int i = 0; content.size() < 20000; i++) content += "line " + std::to_string(i) + "\n";
  write_file(dir / "f", content);
  File f(qor_file_open((dir / "f").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
  ASSERT_TRUE(f);
  // At least 4096 bytes and no stream yet: served by the descriptor.
  std::string seen = read_n(f.get(), 5000);
  EXPECT_EQ(qor_file_seek(f.get(), 0, SEEK_CUR), 5000);
  // Goes back 904 bytes while still without a stream; the string is cut to match, so the next read
  // must continue at 4096.
  EXPECT_EQ(qor_file_seek(f.get(), 4096, SEEK_SET), 4096);
  seen.resize(4096);
  seen += read_n(f.get(), 4096);
  // The first small read creates the stream, which has to start at the descriptor's offset, 8192.
  seen += read_n(f.get(), 7);
  char *line = nullptr;
  size_t size = 0;
  const ssize_t got = qor_file_getdelim(f.get(), &line, &size, '\n');
  ASSERT_GT(got, 0);
  seen.append(line, static_cast<size_t>(got));
  free(line);
  // Large again, but the stream now holds bytes read ahead, so this read has to come from it and
  // not from the descriptor.
  seen += read_n(f.get(), 4096);
  EXPECT_EQ(qor_file_seek(f.get(), 0, SEEK_CUR), static_cast<i64>(seen.size()));
  // Asks for more than is left and must get exactly the rest.
  seen += read_n(f.get(), content.size());
  EXPECT_EQ(seen, content);
  EXPECT_EQ(read_n(f.get(), 8192), "") << "end of file";
  EXPECT_EQ(qor_file_get_size(f.get()), static_cast<i64>(content.size()));

  // Only large reads, to the end, as a scan reads.
  File g(qor_file_open((dir / "f").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
  ASSERT_TRUE(g);
  // Two statements: the operands of one expression may be read in either order.
  std::string whole = read_n(g.get(), 16384);
  whole += read_n(g.get(), 16384);
  EXPECT_EQ(whole, content);
  EXPECT_EQ(read_n(g.get(), 16384), "");
  EXPECT_EQ(qor_file_write(g.get(), "x", 1), -1) << "read-only";
}

// Whether a read stopped at the end of the file, by the descriptor's large
// reads and by the stream's small ones; and each read still asks the file,
// so that a reader following a growing file sees what was appended.
TEST(QorFileIo, ReadsTellWhetherTheyMetTheEndAndStillSeeAGrowingFile) {
  struct Case {
    const char *name;
    size_t read_size;
  };
  // 8192 bytes take the direct path and 7 take the stream, so both ways of detecting the end are
  // covered.
  for (const Case &c : {Case{"descriptor", 8192}, Case{"stream", 7}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Exactly two reads long: the second fills its buffer with the last byte and cannot know yet
    // that the file ends there.
    const std::string content(2 * c.read_size, 'a');
    write_file(dir / "f", content);
    File f(qor_file_open((dir / "f").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
    ASSERT_TRUE(f);
    EXPECT_EQ(read_n(f.get(), c.read_size).size(), c.read_size);
    EXPECT_FALSE(qor_file_read_hit_end(f.get()));
    EXPECT_EQ(read_n(f.get(), c.read_size).size(), c.read_size);
    EXPECT_FALSE(qor_file_read_hit_end(f.get())) << "full, the end not yet met";
    EXPECT_EQ(read_n(f.get(), c.read_size), "");
    EXPECT_TRUE(qor_file_read_hit_end(f.get()));

    // The old bytes stay the same and two are added just past the read position, after the end had
    // already been reported.
    write_file(dir / "f", content + "bc");
    EXPECT_EQ(read_n(f.get(), c.read_size), "bc") << "grown";
    EXPECT_TRUE(qor_file_read_hit_end(f.get()));
    // A full read of one byte from the middle must clear the earlier end mark. In the descriptor
    // case it is also the read that creates the stream.
    EXPECT_EQ(qor_file_seek(f.get(), 1, SEEK_SET), 1);
    EXPECT_EQ(read_n(f.get(), 1), "a");
    EXPECT_FALSE(qor_file_read_hit_end(f.get()));
  }
}

TEST(QorFileIo, SeekFromEachOrigin) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  File f = open_rw(dir / "f");
  EXPECT_EQ(qor_file_seek(f.get(), 4, SEEK_SET), 4);
  EXPECT_EQ(qor_file_seek(f.get(), 2, SEEK_CUR), 6);
  EXPECT_EQ(read_n(f.get(), 1), "6");
  // 10 - 3 = 7, which is also where the read of "6" had left the position.
  EXPECT_EQ(qor_file_seek(f.get(), -3, SEEK_END), 7);
  EXPECT_EQ(read_n(f.get(), 1), "7");
  // A position before the start is refused with EINVAL.
  EXPECT_EQ(qor_file_seek(f.get(), -1, SEEK_SET), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EINVAL));
  EXPECT_DEATH(qor_file_seek(f.get(), 0, 3), "");
}

TEST(QorFileIo, TruncatePositionsAtTheNewLength) {
  TempDir dir;
  File f = open_rw(dir / "f");
  // The ten bytes may still be in the stream's buffer, so the cut to 4 holds only if they are
  // flushed before it.
  ASSERT_EQ(qor_file_write(f.get(), "0123456789", 10), 10);
  EXPECT_EQ(qor_file_truncate(f.get(), 4), 0);
  EXPECT_EQ(qor_file_get_size(f.get()), 4);
  EXPECT_EQ(qor_file_write(f.get(), "x", 1), 1);
  EXPECT_EQ(qor_file_truncate(f.get(), 8), 0) << "extends";
  EXPECT_EQ(qor_file_get_size(f.get()), 8);
  f.reset();
  // "0123" is what the cut left, "x" was written at 4, and extending to 8 filled bytes 5 to 7 with
  // zeros.
  EXPECT_EQ(read_file(dir / "f"), std::string("0123x\0\0\0", 8));
}

TEST(QorFileIo, GetdelimReadsLineByLineAndGrows) {
  TempDir dir;
  // With its newline and the NUL the line needs 3002 bytes, so the buffer of 1024 has to double
  // twice, to 4096.
  const std::string long_line(3000, 'z');
  write_file(dir / "f", "one\n" + long_line + "\nlast");
  File f(qor_file_open((dir / "f").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
  char *buf = nullptr;
  size_t size = 0;
  EXPECT_EQ(qor_file_getdelim(f.get(), &buf, &size, '\n'), 4);
  EXPECT_STREQ(buf, "one\n");
  EXPECT_EQ(size, 1024u);
  EXPECT_EQ(qor_file_getdelim(f.get(), &buf, &size, '\n'), 3001);
  EXPECT_EQ(std::string(buf), long_line + "\n");
  EXPECT_EQ(size, 4096u);
  // The last line has no newline and is returned as it is; the call after it finds nothing and
  // returns 0.
  EXPECT_EQ(qor_file_getdelim(f.get(), &buf, &size, '\n'), 4);
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(qor_file_getdelim(f.get(), &buf, &size, '\n'), 0);
  free(buf);
}

TEST(QorFileIo, InfoOfAnOpenFile) {
  TempDir dir;
  File f = open_rw(dir / "f");
  ASSERT_EQ(qor_file_write(f.get(), "abc", 3), 3);
  u64 mtime = 0;
  i64 size = 0;
  u32 flags = 0;
  ASSERT_EQ(qor_file_get_info(f.get(), &mtime, &size, &flags), 0);
  EXPECT_EQ(size, 3) << "pending data is flushed first";
  EXPECT_EQ(flags, QOR_FILE_REGULAR);
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  // The reported time is built from whole seconds, so the nanoseconds of st_mtim play no part in
  // the comparison.
  EXPECT_EQ(mtime, qor_unix_to_filetime(st.st_mtime));
  u64 only_mtime = 0;
  EXPECT_EQ(qor_file_get_mtime(f.get(), &only_mtime), 0);
  EXPECT_EQ(only_mtime, mtime);
}

TEST(QorFileIo, UnixAttributesOfAnOpenFile) {
  TempDir dir;
  File f = open_rw(dir / "f");
  ASSERT_EQ(qor_file_write(f.get(), "abc", 3), 3);
  qor_unix_attrs attrs;
  // Too small on purpose. The failing call sets it to 40, which lets the next call succeed with
  // the same variable.
  size_t size = 16;
  EXPECT_EQ(qor_file_get_unix_attrs(f.get(), &attrs, &size), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, 40u);
  ASSERT_EQ(qor_file_get_unix_attrs(f.get(), &attrs, &size), 0);
  EXPECT_EQ(u32(attrs.magic), QOR_UNIX_ATTRS_MAGIC);

  attrs.mode = S_IFREG | 0640;
  attrs.mtime_sec = 1000000000;
  attrs.mtime_nsec = 123456789;
  attrs.atime_sec = 1000000001;
  attrs.atime_nsec = 5;
  // One byte short of the 40 the record must have; the copy with a cleared magic below is refused
  // as well.
  EXPECT_EQ(qor_file_set_unix_attrs(f.get(), &attrs, 39), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
  qor_unix_attrs bad = attrs;
  bad.magic = 0;
  EXPECT_EQ(qor_file_set_unix_attrs(f.get(), &bad, sizeof bad), -1);
  // Unwritten data must not move the times set here.
  ASSERT_EQ(qor_file_write(f.get(), "d", 1), 1);
  ASSERT_EQ(qor_file_set_unix_attrs(f.get(), &attrs, sizeof attrs), 0);
  f.reset();
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  // "abc" and the later "d": the pending byte was written out, yet the times above are still those
  // set.
  EXPECT_EQ(st.st_size, 4);
}

// A POSIX lock on [0, 10) of path, held by another process.
bool lock_first_ten(const std::string &path, short type) {
  // Left open on purpose: closing any descriptor of the file would drop the process's record locks
  // on it.
  const int fd = open(path.c_str(), O_RDWR);
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_len = 10;
  // F_SETLK does not wait, so a conflict gives false at once.
  return fd >= 0 && fcntl(fd, F_SETLK, &lk) == 0;
}

TEST(QorFileLock, NeedsAnUnbufferedFile) {
  TempDir dir;
  File f = open_rw(dir / "f");
  EXPECT_EQ(qor_file_lock(f.get(), QOR_LOCK_EXCLUSIVE_TRY, 0, 0), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EOPNOTSUPP));
  EXPECT_EQ(qor_file_unlock(f.get(), 0, 0), -1);
}

TEST(QorFileLock, RangesAgainstAnotherProcess) {
  TempDir dir;
  write_file(dir / "f", std::string(100, 'x'));
  File f = open_rw(dir / "f", QOR_ACCESS_UNBUFFERED);
  ASSERT_TRUE(f);
  {
    // The lock must belong to another process to conflict with the ones tried below.
    file_test::ChildHolding shared([&] { return lock_first_ten(dir / "f", F_RDLCK); });
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(qor_file_lock(f.get(), QOR_LOCK_SHARED_TEST, 0, 10), 0);
    // Byte 5 lies inside the child's range [0, 10), and even a shared lock there rules out an
    // exclusive one.
    EXPECT_EQ(qor_file_lock(f.get(), QOR_LOCK_EXCLUSIVE_TEST, 5, 1), -1);
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EAGAIN));
    // Byte 10 is the first one past the range.
    EXPECT_EQ(qor_file_lock(f.get(), QOR_LOCK_EXCLUSIVE_TEST, 10, 5), 0) << "outside the range";
    EXPECT_EQ(qor_file_lock(f.get(), QOR_LOCK_SHARED_TRY, 0, 10), 0);
    // Length 0 reaches to the end of the file and so covers the child's ten bytes too.
    EXPECT_EQ(qor_file_lock(f.get(), QOR_LOCK_EXCLUSIVE_TRY, 0, 0), -1) << "to the end overlaps";
    EXPECT_EQ(qor_file_unlock(f.get(), 0, 10), 0);
  }
  // The child's lock has to be gone with the scope above, or this waiting call would block.
  EXPECT_EQ(qor_file_lock(f.get(), QOR_LOCK_EXCLUSIVE_WAIT, 0, 0), 0);
  // The lock types run from 1 to 6.
  EXPECT_EQ(qor_file_lock(f.get(), 7, 0, 0), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EINVAL));
}

}  // namespace
