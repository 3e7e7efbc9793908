#include "transport/signed/packet.h"

#include <gtest/gtest.h>

#include "transport/signed/bounded_input_stream.h"
#include "transport/signed/signed_test_util.h"

using namespace signed_test;

namespace {

struct HeaderCase {
  Bytes bytes;
  int code;
  u8 tag;
  u8 new_format;
  u32 length;
  u32 header_length;
};

const HeaderCase kHeaders[] = {
    {{0xC2, 5}, PGP_OK, 2, 1, 5, 2},
    {{0xC2, 191}, PGP_OK, 2, 1, 191, 2},
    {{0xCB, 192, 0}, PGP_OK, 11, 1, 192, 3},
    {{0xCB, 223, 0}, PGP_OK, 11, 1, 8128, 3},
    {{0xCB, 223, 255}, PGP_OK, 11, 1, 8383, 3},
    {{0xFF, 255, 0, 1, 0, 2}, PGP_OK, 63, 1, 65538, 6},
    {{0xC2, 224}, PGP_E_LENGTH_FORM, 0, 0, 0, 0},
    {{0xC2, 254}, PGP_E_LENGTH_FORM, 0, 0, 0, 0},
    {{0x88, 7}, PGP_OK, 2, 0, 7, 2},
    {{0xBD, 1, 2}, PGP_OK, 15, 0, 258, 3},
    {{0xAE, 0, 1, 0, 0}, PGP_OK, 11, 0, 65536, 5},
    {{0x8B}, PGP_E_LENGTH_FORM, 0, 0, 0, 0},
    {{0x3F, 1}, PGP_E_NO_PACKET, 0, 0, 0, 0},
    {{}, PGP_E_UNREADABLE, 0, 0, 0, 0},
    {{0xC2}, PGP_E_MALFORMED, 0, 0, 0, 0},
    {{0xC2, 200}, PGP_E_MALFORMED, 0, 0, 0, 0},
    {{0xC2, 255, 0, 1}, PGP_E_MALFORMED, 0, 0, 0, 0},
    {{0x89, 1}, PGP_E_MALFORMED, 0, 0, 0, 0},
    {{0x8A, 0, 0, 1}, PGP_E_MALFORMED, 0, 0, 0, 0},
};

TEST(PacketHeader, BothFormsAndTheirLengths) {
  for (const HeaderCase &c : kHeaders) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    MemoryInputStream source;
    if (!c.bytes.empty()) source.SetBuffer(c.bytes.data(), c.bytes.size(), 0);
    BinaryInputStream in;
    in.SetInputStream(&source);
    PacketHeader header;
    ASSERT_EQ(packet_read_header(&in, &header), c.code);
    if (c.code != PGP_OK) continue;
    EXPECT_EQ(header.tag, c.tag);
    EXPECT_EQ(header.new_format, c.new_format);
    EXPECT_EQ(header.length, c.length);
    EXPECT_EQ(header.header_length, c.header_length);
    EXPECT_EQ(header.header_length, c.bytes.size());
  }
  EXPECT_EQ(packet_read_header(nullptr, nullptr), PGP_E_ARGUMENT);
}

// A memory source that hands out at most 1000 bytes per read and can be
// made to lack seeking, segment reading and its size.
class LimitedSource : public IInputStream {
 public:
  LimitedSource(const Bytes &data, bool seek, bool segments, bool available)
      : seek_(seek), segments_(segments), available_(available) {
    inner_.SetBuffer(data.data(), data.size(), 0);
  }
  u32 Close() override { return inner_.Close(); }
  u32 Available(u64 *out) override {
    return available_ ? inner_.Available(out) : INPUT_E_NOT_IMPLEMENTED;
  }
  u32 Read(void *buf, u64 len, u64 *got) override {
    ++reads;
    return inner_.Read(buf, len < 1000 ? len : 1000, got);
  }
  u32 ReadSegments(InputSegmentWriter writer, void *closure, u64 count, u64 *got) override {
    return segments_ ? inner_.ReadSegments(writer, closure, count, got) : INPUT_E_NOT_IMPLEMENTED;
  }
  u32 Seek(i64 offset, int whence) override {
    return seek_ ? inner_.Seek(offset, whence) : INPUT_E_NOT_IMPLEMENTED;
  }
  u32 Tell(u64 *out) override { return inner_.Tell(out); }

  int reads = 0;

 private:
  MemoryInputStream inner_;
  bool seek_, segments_, available_;
};

TEST(PacketSkip, SeeksDiscardsSegmentsOrReads) {
  Bytes data(10001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i);
  struct Kind {
    bool seek, segments, available;
    bool reads;
  };
  for (const Kind &kind : {Kind{true, true, true, false}, Kind{false, true, true, false},
                           Kind{false, false, true, true}, Kind{false, false, false, true}}) {
    SCOPED_TRACE(::testing::Message() << kind.seek << kind.segments << kind.available);
    LimitedSource source(data, kind.seek, kind.segments, kind.available);
    BinaryInputStream in;
    in.SetInputStream(&source);
    EXPECT_EQ(packet_skip(&in, 0), PGP_OK);
    ASSERT_EQ(packet_skip(&in, 9999), PGP_OK);
    EXPECT_EQ(source.reads > 0, kind.reads);
    u8 next = 0;
    ASSERT_EQ(in.Read8(&next), INPUT_OK);
    EXPECT_EQ(next, static_cast<u8>(9999));
    // One byte is left.
    EXPECT_NE(packet_skip(&in, 2), PGP_OK);
  }
  EXPECT_EQ(packet_skip(nullptr, 1), PGP_E_LENGTH_FORM);
}

TEST(PacketSkip, ShortSkipWithoutSeekingPastTheEnd) {
  const Bytes data(100, 0x55);
  LimitedSource plain(data, false, false, false);
  BinaryInputStream in;
  in.SetInputStream(&plain);
  EXPECT_EQ(packet_skip(&in, 5000), PGP_E_SHORT_SKIP);

  TempDir dir;
  write_file(dir.file("f"), data);
  FileInputStream file;
  ASSERT_EQ(file.OpenFile(dir.file("f").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING),
            INPUT_OK);
  EXPECT_EQ(packet_skip(&file, 101), PGP_E_SHORT_SKIP);
  EXPECT_EQ(packet_skip(&file, 100), PGP_OK);
}

TEST(BoundedInputStream, StaysInsideItsWindow) {
  Bytes data(50);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i);
  MemoryInputStream source;
  source.SetBuffer(data.data(), data.size(), 0);
  BoundedInputStream window(&source, 20);
  BinaryInputStream in;
  in.SetInputStream(&window);

  u64 available = 0;
  ASSERT_EQ(in.Available(&available), INPUT_OK);
  EXPECT_EQ(available, 20u);
  u8 buf[30] = {};
  u64 got = 0;
  ASSERT_EQ(in.Read(buf, 8, &got), INPUT_OK);
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(window.Remaining(), 12u);
  EXPECT_EQ(in.Seek(-1, 1), INPUT_E_NOT_IMPLEMENTED);
  EXPECT_EQ(in.Seek(0, 0), INPUT_E_NOT_IMPLEMENTED);
  EXPECT_EQ(in.Seek(13, 1), INPUT_E_ARGUMENT);
  ASSERT_EQ(in.Seek(2, 1), INPUT_OK);
  ASSERT_EQ(in.Read(buf, sizeof(buf), &got), INPUT_OK);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(buf[0], 10);
  EXPECT_EQ(buf[9], 19);
  u32 word = 0;
  EXPECT_EQ(in.Read32(&word), INPUT_E_SHORT);
  // The source stands right behind the window.
  u8 next = 0;
  ASSERT_EQ(source.Read(&next, 1, &got), INPUT_OK);
  EXPECT_EQ(next, 20);

  // Segments are counted and cut at the window's end too.
  MemoryInputStream again;
  again.SetBuffer(data.data(), data.size(), 0);
  BoundedInputStream segments(&again, 7);
  ASSERT_EQ(segments.ReadSegments(DiscardSegment, nullptr, 100, &got), INPUT_OK);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(segments.Remaining(), 0u);
  u64 position = 0;
  ASSERT_EQ(again.Tell(&position), INPUT_OK);
  EXPECT_EQ(position, 7u);
}

}  // namespace
