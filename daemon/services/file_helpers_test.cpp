// File helpers on real files, a pipe and /dev/full.
#include "daemon/services/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/qor_file.h"
#include "platform/proc/event_capture_testutil.h"

namespace {

// Exercises the helpers through real descriptors, with a temporary directory made for each test
// and removed after it. WithContent fills a file through stream_write_all itself and rewinds it,
// so a test starts at offset 0. An EventCapture set up before the calls shows that successes leave
// no event and that each provoked failure leaves exactly one.
class FileHelpers : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/file_helpers_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  _qor_file_t_ *Open(const std::string &name, u32 access, u32 disposition) {
    return qor_file_open((dir + "/" + name).c_str(), nullptr, access, disposition);
  }
  _qor_file_t_ *WithContent(const std::string &name, const std::string &content) {
    _qor_file_t_ *f = Open(name, QOR_ACCESS_READ_WRITE, QOR_CREATE_ALWAYS);
    EXPECT_EQ(stream_write_all(f, name.c_str(), content.data(), static_cast<unsigned>(content.size())),
              content.size());
    qor_file_seek(f, 0, SEEK_SET);
    return f;
  }
  std::string dir;
};

TEST_F(FileHelpers, WriteReadAndCopy) {
  EventCapture events;
  std::string data;
  // This makes 48890 bytes, so a copy through the 16384-byte buffer needs three rounds that carry
  // data.
  for (int i = 0; i < 5000; ++i) data += "line " + std::to_string(i) + "\n";
  _qor_file_t_ *src = WithContent("src", data);
  EXPECT_EQ(stream_write_all(src, "src", "", 0), 0u);

  _qor_file_t_ *dst = WithContent("dst", "old content that is longer than nothing");
  // The copy leaves dst at its start, so the read below needs no seek.
  EXPECT_EQ(file_copy_whole(dst, "dst", src, "src"), 0);
  std::string back(data.size(), '\0');
  unsigned length = static_cast<unsigned>(back.size());
  EXPECT_EQ(stream_read_some(dst, "dst", &back[0], &length), static_cast<int>(data.size()));
  EXPECT_EQ(length, data.size());
  EXPECT_EQ(back, data);
  length = 10;
  EXPECT_EQ(stream_read_some(dst, "dst", &back[0], &length), 0);  // end of file
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(qor_file_get_size(dst), static_cast<i64>(data.size()));

  _qor_file_t_ *part = WithContent("part", "");
  // The whole-file copy left src at its end, and stream_copy starts from the current position;
  // without this rewind it would copy 0 bytes.
  qor_file_seek(src, 0, SEEK_SET);
  EXPECT_EQ(stream_copy(part, "part", src, "src", 100), 100);
  EXPECT_EQ(stream_copy(nullptr, "x", src, "src", 1), -1);
  EXPECT_TRUE(events.Ids().empty());
  for (auto *f : {src, dst, part}) qor_file_close(f);
}

TEST_F(FileHelpers, FailuresAreReportedOnce) {
  EventCapture events;
  // The device opens normally but fails writes with ENOSPC, an error that is reported and not
  // retried.
  _qor_file_t_ *full = qor_file_open("/dev/full", nullptr, QOR_ACCESS_WRITE, QOR_OPEN_EXISTING);
  ASSERT_NE(full, nullptr);
  const std::string data(100000, 'x');
  EXPECT_LT(stream_write_all(full, "/dev/full", data.data(), static_cast<unsigned>(data.size())),
            data.size());
  EXPECT_EQ(events.Count(0x1510005E), 1u);
  qor_file_close(full);

  _qor_file_t_ *write_only = Open("wo", QOR_ACCESS_WRITE, QOR_CREATE_ALWAYS);
  char buf[16];
  unsigned length = sizeof buf;
  EXPECT_EQ(stream_read_some(write_only, "wo", buf, &length), -1);
  EXPECT_EQ(events.Count(0x1510005A), 1u);
  qor_file_close(write_only);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  _qor_file_t_ *pipe_end =
      qor_file_open(("/dev/fd/" + std::to_string(fds[0])).c_str(), nullptr, QOR_ACCESS_READ,
                    QOR_OPEN_EXISTING);
  ASSERT_NE(pipe_end, nullptr);
  EXPECT_EQ(stream_find(pipe_end, "pipe", "x", 1), -1);  // a pipe cannot tell its position
  EXPECT_EQ(events.Count(0x1510005B), 1u);
  qor_file_close(pipe_end);
  // Opening the /dev/fd path gave a descriptor of its own, so both original pipe ends still have
  // to be closed here.
  close(fds[0]);
  close(fds[1]);
}

TEST_F(FileHelpers, FindAcrossTheWindowBoundary) {
  const std::string pattern = "NEEDLE-IN-THE-HAY";
  // The pattern has 17 bytes. At 16376 it has 8 bytes in the first window and 9 beyond it, at
  // 16384 it starts just past that window, and 39997 is reached only after two slides of 16368
  // bytes.
  for (size_t at : {size_t{0}, size_t{100}, size_t{16384 - 8}, size_t{16384}, size_t{40000 - 3}}) {
    std::string data(50000, 'h');
    data.replace(at, pattern.size(), pattern);
    _qor_file_t_ *f = WithContent("hay", data);
    EXPECT_EQ(stream_find(f, "hay", pattern.data(), static_cast<unsigned>(pattern.size())),
              static_cast<int>(at))
        << at;
    qor_file_close(f);
  }
  _qor_file_t_ *f = WithContent("hay", std::string(1000, 'h') + pattern);
  // Starting at 500 shows that the result counts from the start of the file: 1000, not 500.
  qor_file_seek(f, 500, SEEK_SET);
  EXPECT_EQ(stream_find(f, "hay", pattern.data(), static_cast<unsigned>(pattern.size())), 1000);
  qor_file_seek(f, 0, SEEK_SET);
  EXPECT_EQ(stream_find(f, "hay", "absent", 6), -1);
  // Exactly one window long, the shortest non-empty pattern that is refused before any read.
  const std::string huge(16384, 'h');
  EXPECT_EQ(stream_find(f, "hay", huge.data(), static_cast<unsigned>(huge.size())), -1);
  qor_file_close(f);
}

}  // namespace
