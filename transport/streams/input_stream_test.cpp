// Tests of the input streams: the big-endian reader over memory, file and
// scripted sources, and the sources' positions and statuses.
#include "transport/streams/input_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/qor_file_testutil.h"

namespace {

// A source that hands out at most `chunk` bytes per call and then answers
// with `end_status` (0: plain end of data).
class ChunkedSource : public IInputStream {
 public:
  ChunkedSource(std::string data, u64 chunk, u32 end_status = INPUT_OK)
      : data_(std::move(data)), chunk_(chunk), end_status_(end_status) {}
  u32 Close() override { return INPUT_OK; }
  u32 Available(u64 *out) override {
    *out = data_.size() - pos_;
    return INPUT_OK;
  }
  // Goes through ReadSegments, so both ways of reading share the chunk limit and the end status.
  // Only Read calls raise the reads counter.
  u32 Read(void *buf, u64 len, u64 *got) override {
    ++reads;
    return ReadSegments(CopySegmentToBuffer, buf, len, got);
  }
  u32 ReadSegments(InputSegmentWriter writer, void *closure, u64 count, u64 *got) override {
    *got = 0;
    // The end status shows up only on a call made after the last byte was taken: "12345" in chunks
    // of 2 gives 2, 2 and 1 bytes, and the fourth call answers with end_status_.
    if (pos_ == data_.size()) return end_status_;
    u64 n = std::min<u64>({count, chunk_, data_.size() - pos_});
    u64 written = 0;
    // The offset is 0 on every call because each call hands out a single segment. A reader that
    // loops over this source has to add its own running count to give its writer continuous
    // offsets.
    const u32 status =
        writer(this, closure, reinterpret_cast<const u8 *>(data_.data()) + pos_, 0, n, &written);
    // A writer that fails takes nothing: the position stays, *got remains 0 and the call still
    // returns INPUT_OK, just as MemoryInputStream does.
    if (status == INPUT_OK) {
      pos_ += written;
      *got = written;
    }
    return INPUT_OK;
  }
  u32 Seek(i64, int) override { return INPUT_E_NOT_IMPLEMENTED; }
  u32 Tell(u64 *out) override {
    *out = pos_;
    return INPUT_OK;
  }
  int reads = 0;

 private:
  std::string data_;
  u64 chunk_;
  u32 end_status_;
  size_t pos_ = 0;
};

TEST(BinaryInputStreamTest, FixedSizeReadsBigEndianAndRaw) {
  // From index 2 on, the bytes count up by one, so the byte at index i is i - 1 and a read at the
  // wrong place or in the wrong order gives a different number. The last two bytes, 0x00 and 0xFF,
  // are for the boolean reads.
  const u8 bytes[] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                      0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12,
                      0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x00, 0xFF};
  MemoryInputStream mem;
  ASSERT_EQ(INPUT_OK, mem.SetBuffer(bytes, sizeof bytes, 0));
  BinaryInputStream in;
  in.SetInputStream(&mem);
  u32 v32 = 0;
  // 00 00 01 02 read big-endian is 0x0102, which is 258.
  EXPECT_EQ(INPUT_OK, in.Read32(&v32));
  EXPECT_EQ(258u, v32);
  ASSERT_EQ(INPUT_OK, in.Seek(0, 0));
  EXPECT_EQ(INPUT_OK, in.Read32Raw(&v32));
  EXPECT_EQ(0x02010000u, v32);  // memory order on this little-endian host
  u16 v16 = 0;
  // The reads from here continue from index 4 without seeking, so each expected value also checks
  // that the read before it consumed exactly its own size: 2, 2, 8, 8 and 1 bytes.
  EXPECT_EQ(INPUT_OK, in.Read16(&v16));
  EXPECT_EQ(0x0304, v16);
  EXPECT_EQ(INPUT_OK, in.Read16Raw(&v16));
  EXPECT_EQ(0x0605, v16);
  u64 v64 = 0;
  EXPECT_EQ(INPUT_OK, in.Read64(&v64));
  EXPECT_EQ(0x0708090A0B0C0D0EULL, v64);
  EXPECT_EQ(INPUT_OK, in.Read64Raw(&v64));
  EXPECT_EQ(0x161514131211100FULL, v64);
  u8 v8 = 0;
  EXPECT_EQ(INPUT_OK, in.Read8(&v8));
  EXPECT_EQ(0x17, v8);
  // Two bytes before the end is index 27, the 0x00. b starts as true, so the false has to come
  // from the read.
  ASSERT_EQ(INPUT_OK, in.Seek(-2, 2));
  bool b = true;
  EXPECT_EQ(INPUT_OK, in.ReadBoolean(&b));
  EXPECT_FALSE(b);
  // 0xFF counts as true, so the value need not be 1.
  EXPECT_EQ(INPUT_OK, in.ReadBoolean(&b));
  EXPECT_TRUE(b);
  u64 pos = 0;
  EXPECT_EQ(INPUT_OK, in.Tell(&pos));
  EXPECT_EQ(sizeof bytes, pos);

  // Three bytes remain where Read32 needs four, so the read fails instead of returning a partly
  // filled value.
  ASSERT_EQ(INPUT_OK, in.Seek(-3, 2));
  EXPECT_EQ(INPUT_E_SHORT, in.Read32(&v32));
}

TEST(BinaryInputStreamTest, ReadGathersSmallPiecesAndHonoursSourceStatuses) {
  ChunkedSource ten(std::string(40, 'x'), 10);
  BinaryInputStream in;
  in.SetInputStream(&ten);
  char buf[40];
  u64 got = 0;
  EXPECT_EQ(INPUT_OK, in.Read(buf, 25, &got));
  EXPECT_EQ(25u, got);
  // 10 + 10 + 5 bytes: the last request is cut to what is still missing, and no fourth read
  // follows once 25 bytes have arrived.
  EXPECT_EQ(3, ten.reads);

  struct Case {
    u32 end_status;
    u64 ask;
    u32 result;
    u64 got;
  } cases[] = {
      {INPUT_OK, 9, INPUT_OK, 5},             // end of data
      {INPUT_E_NO_DATA_YET, 9, INPUT_OK, 5},  // "not yet" after some bytes
      {INPUT_E_READ, 9, INPUT_E_READ, 5},     // errors keep the count so far
  };
  // Each source gives 2, 2 and 1 bytes before its end status, so the status always arrives with 5
  // of the 9 bytes already gathered. The reader only borrows src, which dies with each pass, so a
  // new source must be set before the reader is used again.
  for (const Case &c : cases) {
    ChunkedSource src("12345", 2, c.end_status);
    in.SetInputStream(&src);
    EXPECT_EQ(c.result, in.Read(buf, c.ask, &got)) << c.end_status;
    EXPECT_EQ(c.got, got) << c.end_status;
  }
  // With no bytes gathered there is no partial success to report, so "no data yet" reaches the
  // caller.
  ChunkedSource empty("", 2, INPUT_E_NO_DATA_YET);
  in.SetInputStream(&empty);
  EXPECT_EQ(INPUT_E_NO_DATA_YET, in.Read(buf, 4, &got));
  EXPECT_EQ(0u, got);
}

TEST(BinaryInputStreamTest, ReadSegmentsContinuesOffsetsAcrossPasses) {
  ChunkedSource src("abcdefghij", 4);
  BinaryInputStream in;
  in.SetInputStream(&src);
  std::string seen;
  std::vector<u64> offsets;
  struct Sink {
    std::string *seen;
    std::vector<u64> *offsets;
    IInputStream *expected_stream;
  } sink{&seen, &offsets, &in};
  // The lambda captures nothing, which lets it convert to the plain function pointer
  // InputSegmentWriter. Its state travels through closure instead.
  auto writer = [](IInputStream *stream, void *closure, const u8 *seg, u64 offset, u64 len,
                   u64 *written) -> u32 {
    auto *s = static_cast<Sink *>(closure);
    // The writer must be given the stream the caller used, not the wrapped source. A refusal here
    // would leave seen empty and fail the checks below.
    if (stream != s->expected_stream) return INPUT_E_ARGUMENT;
    s->seen->append(reinterpret_cast<const char *>(seg), len);
    s->offsets->push_back(offset);
    *written = len;
    return INPUT_OK;
  };
  u64 got = 0;
  // Nine bytes in chunks of 4 arrive as 4, 4 and 1, hence the offsets 0, 4 and 8. The "j" stays
  // unread in the source.
  EXPECT_EQ(INPUT_OK, in.ReadSegments(writer, &sink, 9, &got));
  EXPECT_EQ(9u, got);
  EXPECT_EQ("abcdefghi", seen);
  EXPECT_EQ((std::vector<u64>{0, 4, 8}), offsets);

  // Skipping with the discarding writer, then a writer that refuses.
  ChunkedSource more("0123456789", 3);
  in.SetInputStream(&more);
  EXPECT_EQ(INPUT_OK, in.ReadSegments(DiscardSegment, nullptr, 7, &got));
  EXPECT_EQ(7u, got);
  // CopySegmentToBuffer refuses a missing closure, which the source turns into success with 0
  // bytes. The reader must stop on that instead of asking again forever, and the source stays at
  // 7.
  EXPECT_EQ(INPUT_OK, in.ReadSegments(CopySegmentToBuffer, nullptr, 3, &got));
  EXPECT_EQ(0u, got);
  u64 pos = 0;
  more.Tell(&pos);
  EXPECT_EQ(7u, pos);
}

TEST(BinaryInputStreamTest, WithoutASourceEverythingAnswersNoStream) {
  BinaryInputStream in;
  u64 v = 0;
  u8 b = 0;
  EXPECT_EQ(INPUT_E_NO_STREAM, in.Read(&b, 1, &v));
  EXPECT_EQ(0u, v);
  EXPECT_EQ(INPUT_E_NO_STREAM, in.Read8(&b));
  EXPECT_EQ(INPUT_E_NO_STREAM, in.ReadSegments(DiscardSegment, nullptr, 1, &v));
  EXPECT_EQ(INPUT_E_NO_STREAM, in.Available(&v));
  EXPECT_EQ(INPUT_E_NO_STREAM, in.Seek(0, 0));
  EXPECT_EQ(INPUT_E_NO_STREAM, in.Tell(&v));
  EXPECT_EQ(INPUT_E_NO_STREAM, in.Close());
}

TEST(MemoryInputStreamTest, PositionsAndEmptyStates) {
  MemoryInputStream mem;
  u64 v = 0;
  // Size 0 is refused even with a valid pointer, and the stream is then empty, so Available
  // answers "not open".
  EXPECT_EQ(INPUT_E_ARGUMENT, mem.SetBuffer("abc", 0, 0));
  EXPECT_EQ(INPUT_E_NOT_OPEN, mem.Available(&v));
  EXPECT_EQ(INPUT_E_ARGUMENT, mem.SetBuffer(nullptr, 3, 0));

  // The block must come from malloc because an owning stream releases it with free.
  char *owned = static_cast<char *>(malloc(10));
  memcpy(owned, "0123456789", 10);
  ASSERT_EQ(INPUT_OK, mem.SetBuffer(owned, 10, 1));
  struct Case {
    i64 offset;
    int whence;
    u32 result;
    u64 position;
  } cases[] = {
      {0, 2, INPUT_OK, 10},
      {1, 2, INPUT_E_ARGUMENT, 10},
      {-4, 1, INPUT_OK, 6},
      {-7, 1, INPUT_E_ARGUMENT, 6},
      {3, 0, INPUT_OK, 3},
      {0, 3, INPUT_E_ARGUMENT, 3},
      {INT64_MAX, 1, INPUT_E_ARGUMENT, 3},
  };
  // The cases share one stream, so their order matters: each starts where the one before left off.
  // Position 10, the end, is allowed but 11 is not; -7 from 6 would be -1; INT64_MAX from 3
  // overflows. Refused seeks leave the position alone.
  for (const Case &c : cases) {
    EXPECT_EQ(c.result, mem.Seek(c.offset, c.whence)) << c.offset << "," << c.whence;
    ASSERT_EQ(INPUT_OK, mem.Tell(&v));
    EXPECT_EQ(c.position, v) << c.offset << "," << c.whence;
  }
  EXPECT_EQ(INPUT_OK, mem.Available(&v));
  EXPECT_EQ(7u, v);
  // The zero fill terminates the 7 bytes copied below, so they can be compared as a string.
  char buf[16] = {};
  EXPECT_EQ(INPUT_OK, mem.Read(buf, sizeof buf, &v));
  EXPECT_EQ(7u, v);
  EXPECT_STREQ("3456789", buf);
  EXPECT_EQ(INPUT_OK, mem.Read(buf, sizeof buf, &v));
  EXPECT_EQ(0u, v);
  EXPECT_EQ(INPUT_OK, mem.Close());  // frees the owned block
  EXPECT_EQ(INPUT_E_NOT_OPEN, mem.Tell(&v));
}

TEST(FileInputStreamTest, OpensReadsAndRefusesSecondSources) {
  file_test::TempDir dir;
  file_test::write_file(dir / "f", "hello world");
  FileInputStream in;
  char buf[32];
  // The 7 shows that Read sets the count itself. Without a file, Read succeeds with 0 bytes, while
  // Available and Seek report that nothing is open.
  u64 v = 7;
  EXPECT_EQ(INPUT_OK, in.Read(buf, 4, &v));
  EXPECT_EQ(0u, v);
  EXPECT_EQ(INPUT_E_NOT_OPEN, in.Available(&v));
  EXPECT_EQ(INPUT_E_NOT_OPEN, in.Seek(0, 0));
  // None of these four failures may leave a file attached, or the valid open after them would
  // answer INPUT_E_ATTACHED.
  EXPECT_EQ(INPUT_E_OPEN,
            in.OpenFile((dir / "none").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
  EXPECT_EQ(INPUT_E_ARGUMENT, in.OpenFile(nullptr, nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
  EXPECT_EQ(INPUT_E_ARGUMENT, in.OpenFile((dir / "f").c_str(), nullptr, QOR_ACCESS_READ, 9));
  EXPECT_EQ(INPUT_E_ARGUMENT, in.OpenFile((dir / "f").c_str(), nullptr, 7, QOR_OPEN_EXISTING));

  ASSERT_EQ(INPUT_OK,
            in.OpenFile((dir / "f").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
  EXPECT_EQ(INPUT_E_ATTACHED,
            in.OpenFile((dir / "f").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
  // "hello world" has 11 bytes, so 5 remain after position 6. That this works also shows the
  // refused second open left the first file in place.
  EXPECT_EQ(INPUT_OK, in.Seek(6, 0));
  EXPECT_EQ(INPUT_OK, in.Available(&v));
  EXPECT_EQ(5u, v);
  EXPECT_EQ(INPUT_OK, in.Tell(&v));
  EXPECT_EQ(6u, v);
  EXPECT_EQ(INPUT_OK, in.Read(buf, sizeof buf, &v));
  // The string is built from the count because Read adds no terminator.
  EXPECT_EQ("world", std::string(buf, v));
  EXPECT_EQ(INPUT_E_NOT_IMPLEMENTED, in.ReadSegments(DiscardSegment, nullptr, 1, &v));
  EXPECT_EQ(INPUT_OK, in.Close());

  // A borrowed file stays open after Close.
  _qor_file_t_ *file =
      qor_file_open((dir / "f").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(INPUT_E_ARGUMENT, in.AttachFile(nullptr, 0));
  ASSERT_EQ(INPUT_OK, in.AttachFile(file, 0));
  EXPECT_EQ(INPUT_E_ATTACHED, in.AttachFile(file, 0));
  EXPECT_EQ(INPUT_OK, in.Close());
  // Closing the stream only let go of the file, so the handle still reads, and the test has to
  // close it itself.
  EXPECT_EQ(5, qor_file_read(file, buf, 5));
  qor_file_close(file);
}

}  // namespace
