// The text kinds with and without a capacity, the text typedef shapes, and
// the character kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/generated/structs.h"
#include "schema/generated/types.h"
#include "schema/registry.h"
#include "schema/test_support.h"

namespace {

using schema_test::dump;
using schema_test::heap_text;
using schema_test::JsonPtr;
using schema_test::parse;

// Checks the functions that turn C texts and single bytes into Jansson values and back, by their
// return codes and by what they leave in the slots. The calls take the address of a json_t pointer
// and the address of the C object, so a text is passed as the address of its char pointer. The
// last argument of the string readers and writers is the capacity: 0 means a heap text, a positive
// number a caller's buffer. Written values are handed to JsonPtr, while heap texts are freed by
// hand or through the release functions. The character kind is tested directly first and then
// through functions looked up in the registry.
TEST(TextKinds, WriteHeapTexts) {
  const struct {
    const char *text;
    const char *json;  // null: the write fails and the slot holds no value
  } cases[] = {
      {"", "\"\""},
      {"a", "\"a\""},
      {"\xc3\xbc\xe2\x82\xac", "\"\xc3\xbc\xe2\x82\xac\""},
      {"\xff", nullptr},
      {"a\xc3", nullptr},  // cut inside a UTF-8 sequence
  };
  for (const auto &c : cases) {
    char *text = const_cast<char *>(c.text);
    // Starts as a JSON null instead of a null pointer, so that the "(none)" expected after a
    // failed write shows that the writer cleared the slot. Jansson's null is a shared constant, so
    // overwriting it leaks nothing.
    json_t *out = json_null();
    const int result = JsonWriteString(&out, &text, 0, 0);
    JsonPtr owned(out);
    EXPECT_EQ(result, c.json ? 0 : -1) << c.text;
    EXPECT_EQ(dump(out), c.json ? c.json : "(none)") << c.text;
  }
}

TEST(TextKinds, WriteRefusesMissingTexts) {
  char *none = nullptr;
  char text[] = "a";
  char *p = text;
  // Stays null through all three calls, so the single check at the end covers each refusal.
  json_t *out = nullptr;
  EXPECT_EQ(JsonWriteString(&out, &none, 0, 0), -1);  // a null text pointer
  EXPECT_EQ(JsonWriteStringAlt(&out, nullptr, 0, 0), -1);
  EXPECT_EQ(JsonWriteString(nullptr, &p, 0, 0), -1);
  EXPECT_EQ(out, nullptr);
}

// A buffer of capacity N holds N-1 bytes of text both ways.
TEST(TextKinds, CapacityEdges) {
  // The capacity counts bytes, including the terminator, not characters: two two-byte letters take
  // 4 + 1 bytes and fit in 6, three take 6 + 1 and do not.
  constexpr std::size_t kCap = 6;
  const struct {
    const char *text;
    bool fits;
  } cases[] = {
      {"", true},
      {"abcde", true},
      {"abcdef", false},
      {"\xc3\xbc\xc3\xbc", true},
      {"\xc3\xbc\xc3\xbc\xc3\xbc", false},
  };
  for (const auto &c : cases) {
    // Larger than the capacity, so the terminator of "abcdef" at index 6 is inside the array but
    // outside the 6 bytes the writer is told about.
    char source[16] = {};
    std::strcpy(source, c.text);
    char *p = source;
    json_t *out = nullptr;
    EXPECT_EQ(JsonWriteString(&out, &p, 0, kCap), c.fits ? 0 : -1) << c.text;
    JsonPtr written(out);

    JsonPtr in(json_string(c.text));
    json_t *slot = in.get();
    // Two bytes longer than the capacity given to the reader and filled with a marker: buffer[6]
    // is the first byte it must not touch.
    char buffer[kCap + 2];
    std::memset(buffer, '#', sizeof buffer);
    char *b = buffer;
    EXPECT_EQ(JsonReadString(&slot, &b, 0, kCap), c.fits ? 0 : -1) << c.text;
    if (c.fits) {
      EXPECT_STREQ(buffer, c.text);
      EXPECT_EQ(dump(out), dump(in.get()));
    } else {
      EXPECT_EQ(buffer[0], '#') << "untouched " << c.text;
    }
    EXPECT_EQ(buffer[kCap], '#') << "never beyond the capacity " << c.text;
  }
}

TEST(TextKinds, UnterminatedBufferIsRefusedWithoutOverread) {
  // The block is exactly as long as the capacity and has no terminator, so reading a fifth byte
  // would leave the allocation, which a memory checker can report.
  auto *buffer = static_cast<char *>(std::malloc(4));
  std::memcpy(buffer, "abcd", 4);
  json_t *out = nullptr;
  EXPECT_EQ(JsonWriteString(&out, &buffer, 0, 4), -1);
  EXPECT_EQ(out, nullptr);
  std::free(buffer);
}

TEST(TextKinds, ReadRefusals) {
  // Built by length because the text has a NUL inside: its three bytes cannot be represented as a
  // C string without losing the "b".
  JsonPtr with_nul(json_stringn("a\0b", 3));
  const JsonPtr values[] = {parse("5"), parse("null"), parse("{}"), parse("[\"a\"]"), parse("true")};
  // Every value is tried in both forms: with capacity 0 the pointer starts null and must stay so,
  // with 8 it points at a buffer whose text must survive.
  for (std::size_t cap : {std::size_t{0}, std::size_t{8}}) {
    // Holds borrowed pointers only; with_nul and values keep the references. The null entry is a
    // slot without any value.
    std::vector<json_t *> refused = {with_nul.get(), nullptr};
    for (const JsonPtr &v : values) refused.push_back(v.get());
    for (json_t *value : refused) {
      char buffer[8] = "keep";
      char *p = cap ? buffer : nullptr;
      json_t *slot = value;
      EXPECT_EQ(JsonReadString(&slot, &p, 0, cap), -1) << dump(value) << " cap " << cap;
      EXPECT_EQ(p, cap ? buffer : nullptr);
      EXPECT_STREQ(buffer, "keep");
    }
  }
  JsonPtr text(json_string("a"));
  json_t *slot = text.get();
  char *p = nullptr;
  EXPECT_EQ(JsonReadString(nullptr, &p, 0, 0), -1);
  EXPECT_EQ(JsonReadString(&slot, nullptr, 0, 0), -1);
  EXPECT_EQ(JsonReadString(&slot, &p, 0, 8), -1) << "a capacity needs a buffer";
}

// Reading into a heap text replaces the pointer; the old block is the
// caller's to give back.
TEST(TextKinds, ReadHeapTextReplacesThePointer) {
  JsonPtr text(json_string("new"));
  json_t *slot = text.get();
  char *old = heap_text("old");
  // The reader overwrites p without freeing what it pointed to, so old is the only way left to
  // free the first block. It is freed after the comparison, which also keeps the new text from
  // reusing its address.
  char *p = old;
  EXPECT_EQ(JsonReadStringAlt(&slot, &p, 0, 0), 0);
  EXPECT_STREQ(p, "new");
  EXPECT_NE(p, old);
  std::free(old);
  std::free(p);
}

TEST(TextKinds, ReleaseFreesClearsAndChecks) {
  char *p = heap_text("x");
  // The context itself may be null; what the release functions check is the address of this
  // variable.
  void *ctx = nullptr;
  EXPECT_EQ(JsonReleaseString(nullptr, &p, 0), -1);
  // The refused call must leave the text allocated, as the successful release below still has to
  // free it.
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(JsonReleaseString(&ctx, nullptr, 0), -1);
  EXPECT_EQ(JsonReleaseString(&ctx, &p, 0), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(JsonReleaseStringAlt(&ctx, &p, 0), 0) << "a second release is harmless";
}

// What each typedef shape does with a missing structure and context.
TEST(TextKinds, TypedefShapes) {
  void *ctx = nullptr;
  // A marker compared by address: as long as out equals it, no writer has stored anything.
  json_t *const untouched = json_null();
  json_t *out = untouched;

  // A character buffer is guarded like a typedef of a record.
  EXPECT_EQ(StringAlias17ToJson(&out, nullptr, 0), 0);
  // A guarded write of a missing structure reports success without storing a value, so a return of
  // 0 alone does not mean that out was set.
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(StringAlias17FromJson(&out, nullptr, 0), -1);
  EXPECT_EQ(StringAlias17Release(&ctx, nullptr, 0), -1);
  EXPECT_EQ(StringAlias17FreeEntry(nullptr, nullptr, 0), -1);

  // An inline text typedef leaves its tests to the text kind.
  EXPECT_EQ(String128ToJson(&out, nullptr, 0), -1);
  EXPECT_EQ(String128FromJson(&out, nullptr, 0), -1);
  // Release accepts even a missing context here, whereas FreeEntry of the same typedef fails
  // without one.
  EXPECT_EQ(String128Release(nullptr, nullptr, 0), 0);
  EXPECT_EQ(String128FreeEntry(&ctx, nullptr, 0), 0);
  EXPECT_EQ(String128FreeEntry(nullptr, nullptr, 0), -1);

  // A typedef of a heap text is guarded, and its release needs a context.
  char *p = heap_text("x");
  EXPECT_EQ(StringAlias1ToJson(&out, nullptr, 0), 0);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(StringAlias1Release(&ctx, nullptr, 0), -1);
  EXPECT_EQ(StringAlias1Release(nullptr, &p, 0), -1);
  EXPECT_EQ(StringAlias1Release(&ctx, &p, 0), 0);
  EXPECT_EQ(p, nullptr);

  // The registered typedef of a heap text is the text kind itself.
  EXPECT_EQ(StringAltAlias1ToJson(&out, nullptr, 0), -1);
  // A missing object leaves the slot as it was, unlike a text with broken UTF-8, which clears it
  // in WriteHeapTexts.
  EXPECT_EQ(out, untouched);
  JsonPtr in(json_string("\xc3\xbc"));
  json_t *slot = in.get();
  // p is null after the release above, so the pointer replaced here owns nothing. The new heap
  // text is released at the end of this block.
  EXPECT_EQ(StringAltAlias1FromJson(&slot, &p, 0), 0);
  EXPECT_STREQ(p, "\xc3\xbc");
  EXPECT_EQ(StringAltAlias1ToJson(&out, &p, 0), 0);
  JsonPtr written(out);
  EXPECT_EQ(dump(out), "\"\xc3\xbc\"");
  EXPECT_EQ(JsonReleaseStringAlt(&ctx, &p, 0), 0);

  // The buffer typedefs read and write through their buffer.
  StringAlias17 buffer = "kept";
  json_t *text = nullptr;
  EXPECT_EQ(StringAlias17SetEntry(&text, buffer, 0), 0);
  JsonPtr text_owned(text);
  EXPECT_EQ(dump(text), "\"kept\"");
  // 32 bytes are too many for StringAlias17, and the refused read must leave the earlier text in
  // place.
  JsonPtr long_text(json_string(std::string(32, 'x').c_str()));
  slot = long_text.get();
  EXPECT_EQ(StringAlias17GetEntry(&slot, buffer, 0), -1);
  EXPECT_STREQ(buffer, "kept");
}

// The cases sit on both sides of the printable range: 32 and 126 become strings, 31 and 127
// integers. Byte 0 gives the integer 0, not an empty string, and 200 stays positive.
TEST(CharKind, Writer) {
  const struct {
    u8 byte;
    const char *json;
  } cases[] = {
      {'A', "\"A\""}, {' ', "\" \""}, {'~', "\"~\""}, {'z', "\"z\""}, {10, "10"},
      {31, "31"},     {127, "127"},   {200, "200"},   {0, "0"},       {255, "255"},
  };
  for (const auto &c : cases) {
    json_t *out = nullptr;
    EXPECT_EQ(JsonWriteChar(&out, &c.byte, 0), 0) << int{c.byte};
    JsonPtr owned(out);
    EXPECT_EQ(dump(out), c.json) << int{c.byte};
  }
  const u8 byte = 'a';
  json_t *out = nullptr;
  EXPECT_EQ(JsonWriteChar(nullptr, &byte, 0), -1);
  EXPECT_EQ(JsonWriteChar(&out, nullptr, 0), -1);
  EXPECT_EQ(out, nullptr);
}

// Integers keep their low eight bits: 300 is 256 + 44 and gives 44, -1 gives 255. A string must be
// one byte long, so a single letter that takes two bytes in UTF-8 is refused, as are reals,
// booleans, null and arrays.
TEST(CharKind, Reader) {
  constexpr int kFail = -1;
  const struct {
    const char *json;
    int result;
    u8 byte;
  } cases[] = {
      {"\"A\"", 0, 65},    {"\"z\"", 0, 122},  {"200", 0, 200},     {"300", 0, 44},
      {"-1", 0, 255},      {"10", 0, 10},      {"\"\"", kFail, 0},  {"\"AB\"", kFail, 0},
      {"\"\xc3\xbc\"", kFail, 0}, {"true", kFail, 0}, {"null", kFail, 0}, {"1.5", kFail, 0},
      {"[]", kFail, 0},
  };
  for (const auto &c : cases) {
    JsonPtr in = parse(c.json);
    json_t *slot = in.get();
    // No accepted case yields 0xA5, so finding it afterwards proves that a refused read stored
    // nothing.
    u8 byte = 0xA5;
    EXPECT_EQ(JsonReadChar(&slot, &byte, 0), c.result) << c.json;
    EXPECT_EQ(byte, c.result == 0 ? c.byte : 0xA5) << c.json;
  }
  json_t *none = nullptr;
  u8 byte = 0;
  EXPECT_EQ(JsonReadChar(&none, &byte, 0), -1);
  EXPECT_EQ(JsonReadChar(nullptr, &byte, 0), -1);
  void *ctx = nullptr;
  EXPECT_EQ(JsonReleaseChar(&ctx, &byte, 0), 0);
  EXPECT_EQ(JsonReleaseChar(nullptr, &byte, 0), -1);
}

// Every byte through the registry's row of the kind: printable ASCII as a
// one-character string, every other byte as an integer, and back unchanged.
TEST(CharKind, EveryByteTravelsThroughTheRegistry) {
  // The id is above the largest int, so it is passed as the int with the same 32 bits,
  // -1929488481. The looked-up pointer has a general type and must be cast to its real signature
  // before the call.
  const auto get = reinterpret_cast<SettingsGetFn>(SettingsTypeLookup(static_cast<int>(2365478815u), "get"));
  const auto set = reinterpret_cast<SettingsSetFn>(SettingsTypeLookup(static_cast<int>(2365478815u), "set"));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(set, nullptr);
  // The counter is an int because a u8 would wrap from 255 to 0 and the loop would never end.
  for (int b = 0; b < 256; ++b) {
    const u8 byte = static_cast<u8>(b);
    json_t *out = nullptr;
    ASSERT_EQ(set(&out, &byte, 0), 0) << b;
    JsonPtr owned(out);
    if (b >= 32 && b <= 126) {
      // JSON escapes the quote and the backslash, so these two bytes are dumped with a backslash
      // in front.
      EXPECT_EQ(dump(out), std::string("\"") + (b == '"' || b == '\\' ? "\\" : "") + static_cast<char>(b) + "\"") << b;
    } else {
      EXPECT_EQ(dump(out), std::to_string(b));
    }
    // Starts as the complement, which differs from byte in every bit, so a reader that stores
    // nothing cannot pass.
    u8 back = static_cast<u8>(~byte);
    json_t *slot = out;
    ASSERT_EQ(get(&slot, &back, 0), 0) << b;
    EXPECT_EQ(back, byte);
  }
}

}  // namespace
