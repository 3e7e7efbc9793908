#include "daemon/core/session_file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
  ~TempFile() { unlink(path.c_str()); }
};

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
    EXPECT_EQ(stream.GetSize(), 11);
    char *named_as = nullptr;
    stream.GetName(&named_as, nullptr);
    ASSERT_NE(named_as, nullptr);
    EXPECT_EQ(c.named_as, named_as);
    stream.Close();
  }
  close(fd);
}

TEST(SessionFileStream, WithoutAnAccessPathTheNameIsUsed) {
  TempFile file("by name");
  for (const char *access : {static_cast<const char *>(nullptr), ""}) {
    SessionFileStream stream;
    ASSERT_EQ(stream.Init(file.path.c_str(), nullptr, 0, access), STREAM_OK);
    EXPECT_EQ(file.path, stream.AccessPath());
    ASSERT_EQ(stream.Open(STREAM_MODE_READ), STREAM_OK);
    EXPECT_EQ(read_all(&stream), "by name");
    stream.Close();
  }
}

TEST(SessionFileStream, RemovingAMissingFileIsRefused) {
  SessionFileStream stream;
  ASSERT_EQ(stream.Init("/tmp/display-name", nullptr, 0, "/tmp/trov-no-such-file-here"),
            STREAM_OK);
  EXPECT_NE(stream.Remove(), 0);
  EXPECT_TRUE(stream.RemovalRefused());
  TempFile file("gone soon");
  SessionFileStream present;
  ASSERT_EQ(present.Init("display", nullptr, 0, file.path.c_str()), STREAM_OK);
  EXPECT_EQ(present.Remove(), 0);
  EXPECT_FALSE(present.RemovalRefused());
  EXPECT_NE(access(file.path.c_str(), F_OK), 0);
}

}  // namespace
