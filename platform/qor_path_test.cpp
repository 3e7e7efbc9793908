/*
 * Runs the path functions on real files in temporary directories and checks the return value, the
 * last error and what is left on disk. Tables of cases hold the limits and failures, with a trace
 * naming the case that broke. The delete tests cover links, open descriptors and permissions,
 * because qor_file_delete opens, unlinks and then truncates, and that order decides whether data
 * survives.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/lasterr.h"
#include "platform/param_list.h"
#include "platform/qor_path.h"
#include "platform/qor_file_testutil.h"

namespace {

using file_test::exists;
using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

// The value qor_lasterr_get gives after qor_fail_errno(e), with kind and number packed together.
u64 errno_err(int e) { return qor_lasterr_pack(QOR_KIND_ERRNO, e); }

// A one-entry option list naming a named stream.
struct StreamOption {
  // The list is built in place and list() points into this buffer, so it is usable only while the
  // object lives. The alignment serves the cast to param_list.
  alignas(8) unsigned char buf[32];
  StreamOption() {
    ParamListInit(buf, sizeof buf);
    // Length 2 includes the terminator of "s".
    ParamListAdd(list(), sizeof buf, PARAM_TAG_STREAM, "s", 2);
  }
  param_list *list() { return reinterpret_cast<param_list *>(buf); }
};

TEST(QorPath, AddSeparator) {
  struct Case {
    const char *in;
    size_t size;
    const char *out;
  };
  // "/tmp" needs 4 characters, a separator and a terminator, so 6 is the smallest size that
  // changes it; for "a" it is 3.
  const Case cases[] = {
      {"/tmp", 5, "/tmp"}, {"/tmp", 6, "/tmp/"}, {"/tmp/", 16, "/tmp/"},
      {"", 16, ""},        {"a", 3, "a/"},       {"a", 2, "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " " << c.size);
    // The real buffer has 16 characters whatever size the call is told, so a separator added past
    // the limit shows up as a wrong string.
    char buf[16] = {};
    strcpy(buf, c.in);
    qor_path_add_separator(buf, c.size);
    EXPECT_STREQ(buf, c.out);

    u16 w16[16] = {};
    u32 w32[16] = {};
    for (size_t i = 0; c.in[i]; ++i) w16[i] = w32[i] = static_cast<u8>(c.in[i]);
    qor_path_add_separator_u16(w16, c.size);
    qor_path_add_separator_u32(w32, c.size);
    // Runs to strlen inclusive, so the terminator of the wide strings is compared too.
    for (size_t i = 0; i <= strlen(c.out); ++i) {
      EXPECT_EQ(w16[i], static_cast<u8>(c.out[i]));
      EXPECT_EQ(w32[i], static_cast<u8>(c.out[i]));
    }
  }
}

TEST(QorPath, BasenameAndCopy) {
  char a[] = "/var/log/x.log", b[] = "plain", c[] = "dir/";
  EXPECT_STREQ(qor_path_basename(a), "x.log");
  // Compares pointers: without a slash the argument itself comes back.
  EXPECT_EQ(qor_path_basename(b), b);
  EXPECT_STREQ(qor_path_basename(c), "");

  char dst[5];
  // Five bytes hold four characters and the terminator, and the result counts what was copied, not
  // the seven of the source.
  EXPECT_EQ(qor_path_copy("abcdefg", nullptr, dst, sizeof dst), 4);
  EXPECT_STREQ(dst, "abcd");
  EXPECT_EQ(qor_path_copy("ab", nullptr, dst, sizeof dst), 2);
  EXPECT_EQ(qor_path_copy("ab", nullptr, dst, 0), -1);
  EXPECT_EQ(qor_osdata.path_separator, '/');
  EXPECT_STREQ(qor_osdata.os_name, "Linux");
}

TEST(QorPath, Realpath) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", (dir / "link").c_str()), 0);
  char real_dir[4096];
  // The temporary directory may itself lie behind a link, so the expected name starts from its
  // resolved form.
  ASSERT_NE(realpath(dir.path().c_str(), real_dir), nullptr);
  char out[4096];
  // Resolves link to d, goes back up, and resolves link again, so the result ends in "/d" with no
  // trailing slash.
  ASSERT_EQ(qor_realpath((dir / "link/../link/").c_str(), nullptr, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(real_dir) + "/d");
  EXPECT_EQ(qor_realpath((dir / "missing").c_str(), nullptr, out, sizeof out), -1);
  EXPECT_EQ(qor_lasterr_get(), errno_err(ENOENT));
}

TEST(QorPath, FdRealpathNamesTheOpenFileAsRealpathOfDevFdDoes) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", (dir / "link").c_str()), 0);
  const std::string through_link = dir / "link/f";
  const int file = open(through_link.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  char out[4096], expected[4096];
  struct Case {
    const char *name;
    int fd;
    const char *rename_to;  // renamed in "d" before the lookup
    bool unlink_first;
  };
  // The cases share one open file and build on each other: created as d/f, renamed to d/g, then
  // deleted. Their order matters.
  const Case cases[] = {
      {"opened through a link", file, nullptr, false},
      {"renamed while open", file, "g", false},
      {"deleted while open", file, nullptr, true},
      {"a pipe", pipe_ends[0], nullptr, false},
  };
  // The file was created through link, which points to d, so this is its real place; the loop
  // keeps it up to date after a rename.
  std::string current = dir / "d/f";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rename_to) {
      const std::string to = dir / (std::string("d/") + c.rename_to);
      ASSERT_EQ(rename(current.c_str(), to.c_str()), 0);
      current = to;
    }
    if (c.unlink_first) {
      ASSERT_EQ(unlink(current.c_str()), 0);
    }
    const std::string dev_fd = "/dev/fd/" + std::to_string(c.fd);
    // The C library's answer for /dev/fd/N is the reference. It fails for the deleted file and the
    // pipe, where ENOENT is expected.
    const bool named = realpath(dev_fd.c_str(), expected) != nullptr;
    const int rc = qor_fd_realpath(c.fd, out, sizeof out);
    ASSERT_EQ(rc, named ? 0 : -1);
    if (named) {
      EXPECT_STREQ(out, expected);
    } else {
      EXPECT_EQ(qor_lasterr_get(), errno_err(ENOENT));
    }
  }
  // No open descriptor has the number -1, so readlink finds no entry for it.
  EXPECT_EQ(qor_fd_realpath(-1, out, sizeof out), -1);
  close(file);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

TEST(QorFileRename, Cases) {
  StreamOption stream;
  struct Case {
    const char *name;
    bool target_exists;
    const char *to;  // null: the file "to" in the directory
    u32 flags;
    bool named_stream;
    int err;  // 0: succeeds
  };
  const Case cases[] = {
      {"to a new name", false, nullptr, 0, false, 0},
      {"onto an existing name", true, nullptr, 0, false, EEXIST},
      {"replacing", true, nullptr, QOR_RENAME_REPLACE, false, 0},
      {"to a descriptor name", false, "/dev/fd/1", QOR_RENAME_REPLACE, false, EXDEV},
      {"of a named stream", false, nullptr, 0, true, EPERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no file from an earlier rename is left over.
    TempDir dir;
    write_file(dir / "from", "new");
    if (c.target_exists) write_file(dir / "to", "old");
    const std::string to = c.to ? c.to : dir / "to";
    // The stream option is looked at before the names, so EPERM comes back without touching a
    // file.
    const int rc = qor_file_rename((dir / "from").c_str(), c.named_stream ? stream.list() : nullptr,
                                   to.c_str(), nullptr, c.flags);
    if (c.err == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_FALSE(exists(dir / "from"));
      EXPECT_EQ(read_file(dir / "to"), "new");
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(qor_lasterr_get(), errno_err(c.err));
      // A refused rename must leave both sides alone: the source keeps its text and the target is
      // either the old file or still absent.
      EXPECT_EQ(read_file(dir / "from"), "new");
      EXPECT_EQ(read_file(dir / "to"), c.target_exists ? "old" : "<missing>");
    }
  }
  // The descriptor name is now the source; it is refused before the target's missing directory can
  // matter.
  EXPECT_EQ(qor_file_rename("/dev/fd/0", nullptr, "/nonexistent/x", nullptr, 0), -1);
  EXPECT_EQ(qor_lasterr_get(), errno_err(EXDEV));
}

TEST(QorFileDelete, RemovesFilesAndReleasesDataHeldOpen) {
  TempDir dir;
  write_file(dir / "f", "data");
  // Keeps the file alive after its name is gone, so that fstat can still report its size.
  const int held = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(qor_file_delete((dir / "f").c_str(), nullptr), 0);
  EXPECT_FALSE(exists(dir / "f"));
  struct stat st;
  ASSERT_EQ(fstat(held, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the data is released although the file is still open";
  close(held);

  EXPECT_EQ(qor_file_delete((dir / "f").c_str(), nullptr), -1);
  EXPECT_EQ(qor_lasterr_get(), errno_err(ENOENT));
  for (const char *empty : {"", static_cast<const char *>(nullptr)}) {
    // Cleared so that EPERM must come from this call, which sets errno as well as the last error.
    errno = 0;
    EXPECT_EQ(qor_file_delete(empty, nullptr), -1);
    EXPECT_EQ(qor_lasterr_get(), errno_err(EPERM));
    EXPECT_EQ(errno, EPERM);
  }
}

TEST(QorFileDelete, NeverHarmsDataReachableByAnotherName) {
  TempDir dir;
  write_file(dir / "target", "keep me");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  // lstat sees a link and not a regular file, so nothing is opened for truncation and only the
  // link goes.
  ASSERT_EQ(qor_file_delete((dir / "link").c_str(), nullptr), 0);
  EXPECT_FALSE(exists(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "keep me") << "not truncated through the link";

  ASSERT_EQ(link((dir / "target").c_str(), (dir / "second").c_str()), 0);
  // After the unlink the link count is still 1, and data is released only at 0.
  ASSERT_EQ(qor_file_delete((dir / "target").c_str(), nullptr), 0);
  EXPECT_EQ(read_file(dir / "second"), "keep me") << "another hard link keeps the data";
}

TEST(QorFileDelete, PermissionCases) {
  TempDir dir;
  // The directory forbids unlinking; the file itself is writable.
  ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
  // Mode 0666 lets the unprivileged user open the file for writing, so only the failed unlink
  // stands between the data and the truncation.
  write_file(dir / "locked/f", "survives", 0666);
  // The file cannot be opened for writing; the directory allows unlinking.
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, 0777 to 0755 with 022, so write permission for others is
  // set explicitly.
  ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
  write_file(dir / "open/ro", "read only", 0444);

  const std::string locked = dir / "locked/f";
  const std::string read_only = dir / "open/ro";
  // Root would pass these permission checks. The codes 1 to 3 tell which step failed.
  EXPECT_EQ(file_test::run_unprivileged([&] {
              if (qor_file_delete(locked.c_str(), nullptr) != -1) return 1;
              if (qor_lasterr_get() != errno_err(EACCES)) return 2;
              // Opening for writing fails here, which only drops the truncation; the unlink still
              // goes ahead.
              return qor_file_delete(read_only.c_str(), nullptr) == 0 ? 0 : 3;
            }),
            0);
  EXPECT_EQ(read_file(locked), "survives") << "a failed unlink loses no data";
  EXPECT_FALSE(exists(read_only));
}

TEST(QorFileDelete, DescriptorNamesAndNamedStreams) {
  TempDir dir;
  write_file(dir / "f", "data");
  const int fd = open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
  const std::string name = "/dev/fd/" + std::to_string(fd);
  // A descriptor name empties the open file and leaves its directory entry in place.
  EXPECT_EQ(qor_file_delete(name.c_str(), nullptr), 0);
  EXPECT_TRUE(exists(dir / "f"));
  EXPECT_EQ(read_file(dir / "f"), "");
  close(fd);

  StreamOption stream;
  write_file(dir / "g", "data");
  // With a stream option the call goes to stream removal instead of unlink, so its failure leaves
  // the file and its data untouched.
  EXPECT_EQ(qor_file_delete((dir / "g").c_str(), stream.list()), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_UNSPEC));
  EXPECT_EQ(read_file(dir / "g"), "data");
}

}  // namespace
