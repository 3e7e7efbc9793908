// UTF-16 appends of buffer and CBuffer.
#include "platform/buffer.h"
#include "platform/cbuffer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace std::string_literals;

// "aé€𝄞" in UTF-8 and as UTF-16 code units.
const char kText[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";
// The last character lies above U+FFFF and takes two units, the surrogate pair 0xD834 0xDD1E. The
// four characters thus make five units before the terminator.
const u16 kUnits[] = {'a', 0xE9, 0x20AC, 0xD834, 0xDD1E, 0};

// Copies the units in the machine's byte order, which matches the buffer's UTF-16LE on a
// little-endian host.
std::string bytes_of(const u16 *units, size_t n) {
  return std::string(reinterpret_cast<const char *>(units), n * sizeof(u16));
}
const std::string kUtf16 = bytes_of(kUnits, 5);
const std::string kUtf16Z = bytes_of(kUnits, 6);

// 3 000 bytes in 2 000 units: ASCII and the text above, repeated.
std::string repeated(const std::string &piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}
// "path/" and kText are 5 + 10 bytes but 5 + 5 units, so 200 repeats give 3000 bytes and 2000
// units. That exceeds the 512 units Utf16Scratch holds on the stack and makes it use the heap.
const std::string kLongText = repeated("path/" + std::string(kText), 200);
const std::string kLongUtf16Z =
    repeated(bytes_of(std::initializer_list<u16>{'p', 'a', 't', 'h', '/'}.begin(), 5) + kUtf16,
             200) +
    std::string(2, '\0');

// Builds the expected entry by hand. The size field counts payload bytes, including a UTF-16
// terminator when there is one, but not the 8 header bytes.
std::string tagged(u32 tag, const std::string &payload) {
  u32 header[2] = {tag, static_cast<u32>(payload.size())};
  return std::string(reinterpret_cast<const char *>(header), 8) + payload;
}

// Runs the tests in a UTF-8 locale, because conversion to text depends on the process-wide locale,
// and restores the previous one afterwards.
class Utf16Appends : public testing::Test {
 protected:
  void SetUp() override {
    // Kept as a copy, since a later setlocale call may overwrite the string this pointer refers
    // to.
    saved_ = setlocale(LC_ALL, nullptr);
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  }
  void TearDown() override { setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(Utf16Appends, Buffer) {
  struct Case {
    const char *name;
    // Runs one append and tells whether its return value was the expected one, failure results
    // included.
    std::function<bool(buffer *)> op;
    std::string want;  // bytes after the prefix "x"
  } cases[] = {
      {"StringUtf16", [](buffer *b) { return BufferAppendStringUtf16(b, kText) == b; }, kUtf16Z},
      {"FormatUtf16Z",
       [](buffer *b) { return BufferAppendFormatUtf16Z(b, "%s%d", "\xC3\xA9", 7) == b; },
       bytes_of(std::initializer_list<u16>{0xE9, '7', 0}.begin(), 3)},
      {"Utf16", [](buffer *b) { return BufferAppendUtf16(b, kUnits) == b; }, kUtf16},
      {"Utf16AsText", [](buffer *b) { return BufferAppendUtf16AsText(b, kUnits) == b; }, kText},
      {"Utf16AsTextZ", [](buffer *b) { return BufferAppendUtf16AsTextZ(b, kUnits) == b; },
       kText + "\0"s},
      {"TaggedUtf16", [](buffer *b) { return BufferAppendTaggedUtf16(b, 3, kUnits) == 0; },
       tagged(3, kUtf16Z)},
      {"TaggedString", [](buffer *b) { return BufferAppendTaggedString(b, 4, kText) == 0; },
       tagged(4, kUtf16Z)},
      {"TaggedString NULL", [](buffer *b) { return BufferAppendTaggedString(b, 4, nullptr) == -1; },
       ""},
      // Longer than the scratch short texts are converted in.
      {"TaggedString long",
       [](buffer *b) { return BufferAppendTaggedString(b, 5, kLongText.c_str()) == 0; },
       tagged(5, kLongUtf16Z)},
      // A surrogate cannot be formatted as locale text: the formatter fails.
      {"FormatUtf16Z error",
       [](buffer *b) { return BufferAppendFormatUtf16Z(b, "%ls", L"\xD800") == nullptr; }, ""},
      {"Format error", [](buffer *b) { return BufferAppendFormat(b, "%ls", L"\xD800") == nullptr; },
       ""},
  };
  for (const auto &c : cases) {
    buffer *b = BufferNew(0);
    // The prefix shows that existing bytes survive, failed appends included, and makes the
    // appended units start at an odd address offset.
    BufferAppendString(b, "x");
    EXPECT_TRUE(c.op(b)) << c.name;
    EXPECT_EQ(std::string(BufferData(b), BufferLength(b)), "x" + c.want) << c.name;
    BufferFree(b);
  }
}

// Lets a test switch allocation failure on and off by overriding the virtual Alloc that CBuffer
// calls for memory.
class FailingScratch : public CBuffer {
 public:
  void *Alloc(size_t size) override { return fail ? nullptr : CBuffer::Alloc(size); }
  bool fail = false;
};

// The untagged appends return the offset where their data starts. "x" takes 1 byte, each
// terminated text 12 and the tagged entry 8 + 12, so the starts are 1, 13 and 25, and the final
// empty text lands at 45. AddTaggedWide returns 1 for success, not an offset.
TEST_F(Utf16Appends, CBuffer) {
  FailingScratch b;
  b.Append("x", 1);
  // Starts at an odd offset: the units need not be aligned in the data.
  EXPECT_EQ(b.AppendUtf16String(kText), 1);
  EXPECT_EQ(b.AppendUtf16Z(kUnits), 13);
  EXPECT_EQ(b.AddTaggedWide(9, kUnits), 1);
  // Null input and failed allocation give -1 here but 0 from AppendUtf16OrZero. None of these
  // calls may add bytes, or the offset 45 below would shift.
  EXPECT_EQ(b.AppendUtf16String(nullptr), -1);
  EXPECT_EQ(b.AppendUtf16OrZero(nullptr), 0);
  b.fail = true;
  EXPECT_EQ(b.AppendUtf16String(kText), -1);
  EXPECT_EQ(b.AppendUtf16OrZero(kText), 0);
  b.fail = false;
  EXPECT_EQ(b.AppendUtf16OrZero(""), 45);
  EXPECT_EQ(std::string(b.Data(), b.Length()),
            "x" + kUtf16Z + kUtf16Z + tagged(9, kUtf16Z) + "\0\0"s);
}

}  // namespace
