/*
 * Shows that the stream works on the file its access path reaches and treats the client's name as
 * text only. The tests point the two at different places, often temporary files with distinct
 * contents or modes, and then look at the disk to see which file was touched. TempFile creates
 * such files and unlinks them at the end of the scope.
 */
#include "daemon/core/session_file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

struct TempFile {
  std::string path;
  explicit TempFile(const std::string &content) {
    char name[] = "/tmp/trov-session-stream.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      abort();
    close(fd);
    path = name;
  }
  // A test may have removed or renamed the file by now; the unlink then fails without effect.
  ~TempFile() { unlink(path.c_str()); }
};

// Reads at most 64 bytes from offset 0; an error and an empty file both give an empty string.
std::string read_all(CStream *stream) {
  char area[64] = {};
  const i64 n = stream->Read(0, area, sizeof area);
  return n > 0 ? std::string(area, static_cast<size_t>(n)) : std::string();
}

TEST(SessionFileStream, PassedDescriptorIsReadWhateverTheClientNames) {
  TempFile passed("passed file");
  TempFile named("another file the client names");
  const int fd = open(passed.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The path leads to the file only while fd is open, so fd is closed after the last case.
  const std::string access = "/dev/fd/" + std::to_string(fd);
  // The object is named as the client named it, by its access path when
  // the client gave no name.
  const struct {
    std::string name;
    std::string named_as;
  } cases[] = {{named.path, named.path}, {"/no/such/file", "/no/such/file"}, {"", access}};
  for (const auto &c : cases) {
    SessionFileStream stream;
    ASSERT_EQ(stream.Init(c.name.c_str(), nullptr, 0, access.c_str()), STREAM_OK);
    ASSERT_EQ(stream.Open(STREAM_MODE_READ), STREAM_OK) << c.name;
    EXPECT_EQ(read_all(&stream), "passed file");
    // "passed file" has 11 bytes and the file the client names has 29, so the size also tells
    // which one was reached.
    EXPECT_EQ(stream.GetSize(), 11);
    char *named_as = nullptr;
    stream.GetName(&named_as, nullptr);
    ASSERT_NE(named_as, nullptr);
    EXPECT_EQ(c.named_as, named_as);
    stream.Close();
  }
  close(fd);
}

// The name is the client's text for records: without an access path there
// is nothing to open, whatever the name leads to.
TEST(SessionFileStream, WithoutAnAccessPathTheNameIsNeverOpened) {
  TempFile file("by name");
  // Null and empty are both turned down before the path is copied, so AccessPath stays null. The
  // named file does exist, so a failing Open is not due to a missing file.
  for (const char *access : {static_cast<const char *>(nullptr), ""}) {
    SessionFileStream stream;
    EXPECT_EQ(stream.Init(file.path.c_str(), nullptr, 0, access), STREAM_E_INVALID_ARG);
    EXPECT_EQ(stream.AccessPath(), nullptr);
    EXPECT_NE(stream.Open(STREAM_MODE_READ), STREAM_OK);
  }
}

TEST(SessionFileStream, RemovingAMissingFileIsRefused) {
  SessionFileStream stream;
  ASSERT_EQ(stream.Init("/tmp/display-name", nullptr, 0, "/tmp/trov-no-such-file-here"),
            STREAM_OK);
  // No file is at the access path, so the removal fails with a not-found code, the kind that sets
  // the flag.
  EXPECT_NE(stream.Remove(), 0);
  EXPECT_TRUE(stream.RemovalRefused());
  TempFile file("gone soon");
  SessionFileStream present;
  ASSERT_EQ(present.Init("display", nullptr, 0, file.path.c_str()), STREAM_OK);
  EXPECT_EQ(present.Remove(), 0);
  EXPECT_FALSE(present.RemovalRefused());
  EXPECT_NE(access(file.path.c_str(), F_OK), 0);
}

// What the scan's engine may do to the client's file happens to the file
// it reaches, never to one the client's name for it leads to.
TEST(SessionFileStream, ChangesReachTheFileThroughItsAccessPathNeverTheName) {
  TempFile named("the file the client's name leads to");
  TempFile reached("the file reached");
  TempFile private_file("mode source");
  ASSERT_EQ(chmod(named.path.c_str(), 0644), 0);
  ASSERT_EQ(chmod(reached.path.c_str(), 0644), 0);
  ASSERT_EQ(chmod(private_file.path.c_str(), 0600), 0);
  SessionFileStream source;
  ASSERT_EQ(source.Init(private_file.path.c_str(), nullptr, 0, private_file.path.c_str()),
            STREAM_OK);
  // Records taken from a file of mode 0600 carry that mode. Applied through the stream, they turn
  // 0644 into 0600 on whichever file is reached.
  unsigned char records[256];
  u64 length = sizeof records;
  ASSERT_EQ(source.GetMetadata(records, &length), STREAM_OK);

  SessionFileStream stream;
  ASSERT_EQ(stream.Init(named.path.c_str(), nullptr, 0, reached.path.c_str()), STREAM_OK);
  EXPECT_EQ(stream.Exists(), 1);
  EXPECT_EQ(stream.SetMetadata(records, length), STREAM_OK);
  struct stat status;
  ASSERT_EQ(stat(reached.path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(named.path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  const std::string moved = reached.path + ".moved";
  ASSERT_EQ(stream.Rename(moved.c_str(), nullptr, 0), STREAM_OK);
  EXPECT_NE(access(reached.path.c_str(), F_OK), 0);
  // The access path follows the file to its new place, so the Delete below removes the moved file.
  // The TempFile knows only the old path and would leave it behind.
  EXPECT_EQ(moved, stream.AccessPath());
  char *named_as = nullptr;
  stream.GetName(&named_as, nullptr);
  EXPECT_EQ(named.path, named_as);
  EXPECT_EQ(stream.Delete(0), STREAM_OK);
  EXPECT_NE(access(moved.c_str(), F_OK), 0);
  EXPECT_EQ(access(named.path.c_str(), F_OK), 0);
}

}  // namespace
