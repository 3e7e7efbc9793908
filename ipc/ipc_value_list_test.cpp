// Typed-value lists: building, serialising, and formatting on the receiving
// side, including lists that a hostile peer could send.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/ipc_catalogue_testing.h"
#include "ipc/ipc_value_list.h"
#include "platform/lasterr.h"

using namespace catalogue_testing;

namespace {

// Checks typed-value lists from both ends, the serialiser's output and the formatter's input. The
// small helpers lay out wire bytes by hand, without the builders, so the code under test is
// compared with an independent layout. format wraps such bytes in a message and returns the
// resulting text, which the parameterised table uses for well-formed and malformed lists. The
// remaining tests cover payload lookup, ownership of the heap copies, the tags set by the
// builders, conversion classes and the update vocabulary.
std::string value(u32 kind, u32 type, const std::string &data) {
  const u32 head[3] = {kind, type, static_cast<u32>(data.size())};
  return bytes_of(head, sizeof head) + data;
}
std::string plain(const char *s) { return value(IPC_KIND_PLAIN, IPC_TYPE_STRING, str0(s)); }
template <typename T>
std::string num(u32 type, T v) {
  // The size word comes from the C++ type of v, so the argument's type must match the tag: i64{-5}
  // writes 8 bytes, 'A' writes 1.
  return value(IPC_KIND_PLAIN, type, bytes_of(&v, sizeof v));
}
std::string last_error(u64 packed) {
  return value(IPC_KIND_LAST_ERROR, IPC_TYPE_ERROR, bytes_of(&packed, 8));
}
// Twelve zero bytes are the three u32 words of an empty header, which ends a list.
const std::string kEnd(12, '\0');

// The list placed right behind a 24-byte header; NULL when nothing comes out.
std::string format(const std::string &list, long total = -1) {
  // The list starts at offset 24, directly after the header. A negative total means the message's
  // own size.
  IpcMessageHeader *msg = message(frame(words(1, 24), list));
  buffer *out = ipc_values_format(msg, total < 0 ? msg->size : static_cast<u32>(total), 24);
  free(msg);
  // A marker text keeps a NULL result distinct from an empty string, so both can be expected in
  // the same table.
  if (!out) return "<none>";
  std::string text = BufferCStr(out);
  BufferFree(out);
  return text;
}

struct FormatCase {
  const char *label;
  std::string list;
  std::string expected;
};

// googletest finds this overload by argument type and prints the label when a case fails, instead
// of dumping the whole struct.
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.label; }

std::vector<FormatCase> format_cases() {
  char errno_text[256];
  // This relies on the GNU strerror_r, which returns the text and may leave the array untouched,
  // so the return value is used and not errno_text.
  const std::string enoent = strerror_r(ENOENT, errno_text, sizeof errno_text);
  return {
      {"text id, colon and blank, int",
       plain("%s: %d") + value(IPC_KIND_TEXT_ID, IPC_TYPE_STRING, str0("IDUS_TEST_RESULT|Result")) +
           num(IPC_TYPE_INT, 5) + kEnd,
       "Result: 5"},
      {"percent conversion takes no value", plain("100%%") + kEnd, "100%"},
      {"width applies to strings", plain("[%-8s]") + plain("ab") + kEnd, "[ab      ]"},
      {"errno format", value(IPC_KIND_ERRNO, IPC_TYPE_INT, bytes_of("\2\0\0\0", 4)) + kEnd, enoent},
      {"missing value ends the text", plain("%d %d") + num(IPC_TYPE_INT, 5) + kEnd, "5 "},
      {"float with precision", plain("%.1f") + num(IPC_TYPE_FLOAT, 1.5f) + kEnd, "1.5"},
      {"double under L", plain("%Lf") + num(IPC_TYPE_DOUBLE, 2.25) + kEnd, "2.250000"},
      {"64-bit, hex, char and padding",
       plain("%lld %llx %c %#x %05d %hhu") + num(IPC_TYPE_INT64, i64{-5}) +
           num(IPC_TYPE_UINT64, u64{0xABCDEF0123}) + num(IPC_TYPE_CHAR, 'A') +
           num(IPC_TYPE_UINT, u32{255}) + num(IPC_TYPE_INT, 42) + num(IPC_TYPE_UINT, u32{300}) + kEnd,
       "-5 abcdef0123 A 0xff 00042 44"},
      {"errno and last error as strings",
       plain("%s|%s") + value(IPC_KIND_ERRNO, IPC_TYPE_INT, bytes_of("\2\0\0\0", 4)) +
           last_error(qor_lasterr_pack(QOR_KIND_ERRNO, ENOENT)) + kEnd,
       enoent + "|" + qor_error_text(qor_lasterr_pack(QOR_KIND_ERRNO, ENOENT))},
      // Formats a peer may send that never reach printf.
      {"n conversion", plain("a%nb%d") + num(IPC_TYPE_INT, 1) + kEnd, "a"},
      {"star width", plain("a%*d") + num(IPC_TYPE_INT, 1) + num(IPC_TYPE_INT, 2) + kEnd, "a"},
      {"long conversion", plain("x%ldy") + num(IPC_TYPE_INT, 1) + kEnd, "x"},
      {"long double length on an int", plain("x%Ld") + num(IPC_TYPE_INT, 1) + kEnd, "x"},
      {"wide string", plain("x%ls") + plain("w") + kEnd, "x"},
      {"huge width", plain("x%99999d") + num(IPC_TYPE_INT, 1) + kEnd, "x"},
      {"type mismatch", plain("x%s") + num(IPC_TYPE_INT, 1) + kEnd, "x"},
      {"size mismatch", plain("x%d") + value(IPC_KIND_PLAIN, IPC_TYPE_INT, "\1\0") + kEnd, "x"},
      {"unknown letter", plain("x%g") + num(IPC_TYPE_DOUBLE, 1.0) + kEnd, "x"},
      {"percent without a letter", plain("abc%") + kEnd, "abc"},
      {"width on percent", plain("a%5%b") + kEnd, "a"},
      {"text id without a bar", plain("x%s") + value(IPC_KIND_TEXT_ID, IPC_TYPE_STRING, str0("IDUS_NO_BAR")) + kEnd,
       "x"},
      {"string without its NUL", plain("x%s") + value(IPC_KIND_PLAIN, IPC_TYPE_STRING, "abc") + kEnd, "x"},
      {"value past the end", plain("x%s") + value(IPC_KIND_PLAIN, IPC_TYPE_STRING, "") .substr(0, 8) + "\xff\xff", "x"},
      {"format without its NUL", value(IPC_KIND_PLAIN, IPC_TYPE_STRING, "abc") + kEnd, "<none>"},
      {"unknown format kind", value(9, IPC_TYPE_STRING, str0("abc")) + kEnd, "<none>"},
      {"truncated format header", std::string(8, '\0'), "<none>"},
  };
}

class Formatting : public testing::TestWithParam<FormatCase> {};

TEST_P(Formatting, GivesTheExpectedText) {
  EXPECT_EQ(format(GetParam().list), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(ValueList, Formatting, testing::ValuesIn(format_cases()),
                         [](const testing::TestParamInfo<FormatCase> &info) {
                           // Test names may hold only letters, digits and underscores, so "n
                           // conversion" becomes "n_conversion". Labels must still differ after
                           // this replacement, because googletest requires unique names.
                           std::string name;
                           for (const char *p = info.param.label; *p; ++p)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The list is 26 bytes: a 12-byte header and 2 bytes for "x", then the 12-byte end. With 24 bytes
// before it the message is 50 long, so an offset of 50 leaves nothing to read. A total of 30
// leaves only 6 bytes behind offset 24, too few for a value header.
TEST(ValueList, OffsetAtTheEndGivesNoText) {
  const std::string list = plain("x") + kEnd;
  IpcMessageHeader *msg = message(frame(words(1, 24), list));
  EXPECT_EQ(ipc_values_format(msg, msg->size, msg->size), nullptr);
  // A total below the message's own size bounds the reading.
  EXPECT_EQ(ipc_values_format(msg, 30, 24), nullptr);
  // Starting from a value other than 0 shows that the failing call really writes the length.
  size_t len = 9;
  EXPECT_EQ(ipc_msg_get_data(msg, 0, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(ipc_msg_get_data(msg, 24, &len), reinterpret_cast<const u8 *>(msg) + 24);
  EXPECT_EQ(len, list.size());
  free(msg);
}

TEST(ValueList, SerialisingFreesTheValuesAndEndsWithAZeroHeader) {
  IpcValue v;
  ipc_value_init_i32(&v, -2);
  // A count of 0 must not free the value, which the next call still needs.
  EXPECT_EQ(ipc_values_serialize(0, nullptr, &v), nullptr);
  EXPECT_NE(v.data, nullptr);
  buffer *one = ipc_values_serialize(1, nullptr, &v);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(v.data, nullptr);
  EXPECT_EQ(std::string(BufferData(one), BufferLength(one)), num(IPC_TYPE_INT, i32{-2}) + kEnd);
  BufferFree(one);

  IpcValue a, b, c;
  // The builders return their argument, so each value is copied into the call as it is made. The
  // serialiser frees the data through those copies, which leaves a free to be initialised again
  // for the append below.
  buffer *out = ipc_values_serialize3(*ipc_value_init_string(&a, "IDUS_X|%s %u"),
                                      *ipc_value_init_string_b(&b, "hi"), *ipc_value_init_u32(&c, 7));
  ipc_values_append1(out, *ipc_value_init_char(&a, 'z'));
  const std::string expected = value(IPC_KIND_TEXT_ID, IPC_TYPE_STRING, str0("IDUS_X|%s %u")) +
                               plain("hi") + num(IPC_TYPE_UINT, u32{7}) + kEnd +
                               num(IPC_TYPE_CHAR, 'z') + kEnd;
  EXPECT_EQ(std::string(BufferData(out), BufferLength(out)), expected);
  // Two lists now follow each other in the buffer. The formatter stops at the first zero header,
  // so the 'z' behind it does not show.
  EXPECT_EQ(format(std::string(BufferData(out), BufferLength(out))), "hi 7");
  BufferFree(out);
}

TEST(ValueList, BuildersTagTheirValues) {
  struct Case {
    IpcValue v;
    u32 kind, type;
    std::string data;
  };
  IpcValue v[8];
  // The last error must be set before the table is built, because ipc_value_init_last_error reads
  // it at that moment.
  qor_lasterr_set(QOR_KIND_OWN, QOR_E_TIMEOUT);
  const u64 packed = qor_lasterr_pack(QOR_KIND_OWN, QOR_E_TIMEOUT);
  // The highest and the lowest bit are both set, so losing either half of the word would show in
  // the bytes.
  const u64 big = 0x8000000000000001;
  const double d = 0.5;
  // The expected bytes show the edge cases: 0x1FF keeps only 0xff, an empty string still carries
  // its NUL, and EACCES is 13, or 0x0d in the lowest byte. The cases hold copies of the structs,
  // so they share the heap data with v.
  const Case cases[] = {
      {*ipc_value_init_uchar(&v[0], 0x1FF), IPC_KIND_PLAIN, IPC_TYPE_UCHAR, "\xff"},
      {*ipc_value_init_i64(&v[1], -1), IPC_KIND_PLAIN, IPC_TYPE_INT64, std::string(8, '\xff')},
      {*ipc_value_init_u64(&v[2], big), IPC_KIND_PLAIN, IPC_TYPE_UINT64, bytes_of(&big, 8)},
      {*ipc_value_init_double(&v[3], d), IPC_KIND_PLAIN, IPC_TYPE_DOUBLE, bytes_of(&d, 8)},
      {*ipc_value_init_string_a(&v[4], ""), IPC_KIND_PLAIN, IPC_TYPE_STRING, std::string(1, '\0')},
      {*ipc_value_init_errno(&v[5], EACCES), IPC_KIND_ERRNO, IPC_TYPE_INT, bytes_of("\x0d\0\0\0", 4)},
      {*ipc_value_init_last_error(&v[6]), IPC_KIND_LAST_ERROR, IPC_TYPE_ERROR, bytes_of(&packed, 8)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.v.kind, c.kind);
    EXPECT_EQ(c.v.type, c.type);
    EXPECT_EQ(bytes_of(c.v.data, c.v.size), c.data);
    // Nothing is serialised here, so the test must release the builders' copies itself.
    free(c.v.data);
  }
}

TEST(ValueList, ConversionClasses) {
  struct Case {
    const char *conversion;
    int cls;
  };
  // The expected numbers are the IPC_TYPE codes, apart from 1 for "%%" and 0 for a refused
  // conversion. A single l is refused on integers while ll selects the 64-bit types, and L turns a
  // float conversion (8) into a double one (9).
  for (const Case c : {Case{"%%", 1}, Case{"%lli", 6}, Case{"%ld", 0}, Case{"%5d", 4},
                       Case{"%llx", 7}, Case{"%lu", 0}, Case{"%x", 5}, Case{"%LE", 9},
                       Case{"%e", 8}, Case{"%c", 2}, Case{"%-3s", 10}, Case{"%p", 0}}) {
    EXPECT_EQ(ipc_format_conversion_type(c.conversion, strlen(c.conversion)), c.cls) << c.conversion;
  }
}

TEST(ValueList, UpdateVocabulary) {
  EXPECT_STREQ(update_stage_name(0), "start");
  EXPECT_STREQ(update_stage_name(5), "rollback");
  EXPECT_STREQ(update_stage_name(6), "?");
  EXPECT_STREQ(update_server_type_name(0), "prerelease");
  EXPECT_STREQ(update_server_type_name(2), "delayed");
  EXPECT_EQ(update_server_type_name(3), nullptr);
  // The first three entries of both arrays agree because the mapping is its own inverse. The
  // fourth is out of range and shows the fallbacks: type 1 for an index, index 0 for a type.
  const u32 types[] = {1, 0, 2, 1};
  const u32 indexes[] = {1, 0, 2, 0};
  for (u32 i = 0; i < 4; ++i) {
    EXPECT_EQ(upd_server_type_from_index(i), types[i]);
    EXPECT_EQ(upd_server_index_from_type(i), indexes[i]);
  }
}

}  // namespace
