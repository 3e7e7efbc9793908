// Reads and writes through a stream that was open and is closed again fail,
// whatever the stream keeps in memory or on disk.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "transport/streams/file_stream.h"
#include "transport/streams/stream_test_util.h"
#include "transport/streams/temp_stream.h"

namespace {

using namespace stream_test;

// Both directions are allowed, so a failure after Close can't come from the open mode.
constexpr u32 kRW = STREAM_MODE_READ | STREAM_MODE_WRITE;

TEST(ClosedStreamTest, ReadsAndWritesFailAfterClose) {
  TempDir dir;
  const struct {
    const char *name;
    // Returns a stream that is ready for writing: the file stream needs Open after Init, the
    // temporary ones don't.
    std::function<std::unique_ptr<CStream>()> make;
  } cases[] = {
      {"file",
       [&] {
         auto s = std::make_unique<CFileStream>();
         EXPECT_EQ(STREAM_OK, s->Init((dir / "f").c_str(), nullptr, 0));
         EXPECT_EQ(STREAM_OK, s->Open(kRW | STREAM_MODE_CREATE_ALWAYS));
         return std::unique_ptr<CStream>(std::move(s));
       }},
      {"temporary in memory",
       [] {
         auto s = std::make_unique<CTempStream>();
         EXPECT_EQ(STREAM_OK, s->Init(nullptr, nullptr, kRW));
         return std::unique_ptr<CStream>(std::move(s));
       }},
      {"temporary spilled",
       [] {
         auto s = std::make_unique<CTempStream>();
         EXPECT_EQ(STREAM_OK, s->Init(nullptr, nullptr, kRW));
         // Ten bytes more than 1 MiB; the case depends on this being more than the stream keeps in
         // memory.
         const std::string big = content(0x100000 + 10);
         EXPECT_EQ(static_cast<i64>(big.size()), s->Write(-1, big.data(), big.size()));
         return std::unique_ptr<CStream>(std::move(s));
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CStream> s = c.make();
    // Shows that the stream worked before Close, so the failures below come from closing it.
    ASSERT_EQ(5, s->Write(0, "hello", 5));
    ASSERT_EQ(STREAM_OK, s->Close());
    char buf[8];
    EXPECT_EQ(-1, s->Read(0, buf, sizeof buf));
    EXPECT_EQ(-1, s->Read(-1, buf, sizeof buf));
    EXPECT_EQ(-1, s->Write(0, "x", 1));
    EXPECT_EQ(-1, s->Write(-1, "x", 1));
    // Even an empty write fails: the check for a closed stream has to come before any shortcut for
    // zero bytes.
    EXPECT_EQ(-1, s->Write(0, nullptr, 0));
    // The content is still there for the next open.
    ASSERT_EQ(STREAM_OK, s->Open(STREAM_MODE_READ));
    EXPECT_EQ("hello", read_at(*s, 0, 5));
  }
}

}  // namespace
