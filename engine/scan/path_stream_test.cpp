// The scan's file stream: a read at the end of the file answers 0 from
// memory, and anything that positions or reopens the stream asks the file
// again, so that it sees what was appended meanwhile.
#include "engine/scan/path_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/services/stream_services.h"
#include "platform/qor_file_testutil.h"

namespace {

// Each test starts with a file of ten bytes and a stream opened for reading only.
class PathStream : public ::testing::Test {
 protected:
  void SetUp() override {
    file_test::write_file(path_, "0123456789");
    ASSERT_EQ(path_stream_create(path_.c_str(), nullptr, STREAM_MODE_READ, "shown", &stream_), 0);
  }
  void TearDown() override {
    if (stream_) engine_service::StreamDestroy(stream_);
  }
  void Append(const std::string &text) {
    // The text goes in through a separate descriptor, so the stream gets no hint that the file has
    // grown.
    const int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  // A read of up to 8 KiB (large enough to go to the descriptor directly).
  std::string Read(i64 offset) {
    // The buffer is far larger than the file, so each of these reads comes back short and meets
    // the end. An offset of -1 reads from the current position.
    std::string buf(8192, '\0');
    const i64 n = stream_->Read(offset, &buf[0], buf.size());
    EXPECT_GE(n, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

  file_test::TempDir dir_;
  // Must stay below dir_, from which it is built: members are initialised in the order of their
  // declaration.
  const std::string path_ = dir_ / "object";
  CStream *stream_ = nullptr;
};

TEST_F(PathStream, AReadAtTheEndGivesNothingUntilTheStreamIsPositioned) {
  EXPECT_EQ(Read(0), "0123456789");
  Append("abc");
  EXPECT_EQ(Read(10), "") << "the file as it was when the read met its end";
  EXPECT_EQ(Read(-1), "");
  // The seek goes to where the stream already stands, yet it is enough to make it forget the
  // remembered end.
  EXPECT_EQ(stream_->Seek(10, 0), 10);
  EXPECT_EQ(Read(-1), "abc") << "grown, and positioned at the old end";
  EXPECT_EQ(Read(-1), "");
}

TEST_F(PathStream, EachWayOfMovingOnAsksTheFileAgain) {
  struct Case {
    const char *name;
    std::function<void(CStream *)> move;
    i64 read_at;
    std::string expected;
  };
  // The file has 13 bytes by the time each move runs. The seek to the end therefore has to answer
  // 13, which shows that it asks the file and does not use the remembered 10.
  const Case cases[] = {
      {"a read elsewhere", [](CStream *) {}, 4, "456789abc"},
      {"a seek back", [](CStream *s) { EXPECT_EQ(s->Seek(8, 0), 8); }, -1, "89abc"},
      {"a seek to the end", [](CStream *s) { EXPECT_EQ(s->Seek(0, 2), 13); }, -1, ""},
      {"a seek to the current position", [](CStream *s) { EXPECT_EQ(s->Seek(0, 1), 10); }, -1,
       "abc"},
      {"a reopening",
       [](CStream *s) {
         s->Close();
         EXPECT_EQ(s->Open(STREAM_MODE_READ), 0);
       },
       10, "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cuts off what the previous case appended. The read that follows must come before Append,
    // since it is what makes the stream remember 10 as the end.
    ASSERT_EQ(truncate(path_.c_str(), 10), 0);
    EXPECT_EQ(Read(0), "0123456789");
    Append("abc");
    c.move(stream_);
    EXPECT_EQ(Read(c.read_at), c.expected);
  }
}

TEST_F(PathStream, AReadThatFillsItsBufferLeavesTheEndUnknown) {
  char two[2];
  // Two bytes at 8 reach the end exactly, but the buffer is full, so the read gives no sign that
  // nothing follows.
  EXPECT_EQ(stream_->Read(8, two, sizeof two), 2);
  Append("abc");
  EXPECT_EQ(Read(10), "abc");
}

TEST_F(PathStream, AWriteAsksTheFileAgain) {
  engine_service::StreamDestroy(stream_);
  // Cleared before the new creation, so that TearDown does not destroy the old stream again if
  // that fails.
  stream_ = nullptr;
  ASSERT_EQ(path_stream_create(path_.c_str(), nullptr, STREAM_MODE_READ | STREAM_MODE_WRITE,
                               "shown", &stream_),
            0);
  EXPECT_EQ(Read(0), "0123456789");
  EXPECT_EQ(stream_->Write(10, "xy", 2), 2);
  // With the end still remembered as 10, this read would give nothing.
  EXPECT_EQ(Read(10), "xy");
}

}  // namespace
