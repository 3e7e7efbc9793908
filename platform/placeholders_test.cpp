#include "platform/placeholders.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

const named_param kParams[] = {
    named_param_number("i", NAMED_PARAM_INT, 0xFFFFFFFFu),
    named_param_number("u", NAMED_PARAM_UINT, 0xFFFFFFFFu),
    named_param_number("hi", NAMED_PARAM_INT, 0x100000005u),  // only the low 32 bits count
    named_param_number("l", NAMED_PARAM_INT64, static_cast<u64>(-5)),
    named_param_number("lu", NAMED_PARAM_UINT64, ~0ull),
    named_param_text("s", "text"),
    named_param_text("none", nullptr),
    named_param_text("pct", "%s%\\n"),
    named_param_number("skip", 9, 1),  // not a value type: passed over
    named_param_text("skip", "second"),
    named_param_text("dup", "first"),
    named_param_text("dup", "second"),
    named_param_number(nullptr, NAMED_PARAM_END, 0),
    named_param_text("after", "never"),
};

std::string expand(const char *tmpl, const named_param *params = kParams) {
  buffer *b = expand_named_placeholders(nullptr, tmpl, params);
  std::string s(BufferData(b) ? BufferData(b) : "", BufferLength(b));
  BufferFree(b);
  return s;
}

TEST(Placeholders, Expansion) {
  struct Case {
    const char *tmpl;
    std::string want;
  } cases[] = {
      {"a%i%b", "a-1b"},
      {"%u% %hi% %l% %lu%", "4294967295 5 -5 18446744073709551615"},
      {"[%s%] [%none%]", "[text] [<none>]"},
      {"100%% sure", "100% sure"},
      {"%%%", "%%"},
      {"50% off", "50% off"},
      {"%", "%"},
      {"%s%%", "text%"},
      {"%s% and %missing%", "text and %missing%"},
      {"%missing% %s%", "%missing% text"},  // scanning goes on after the closing sign
      {"%S% %ss% %in%", "%S% %ss% %in%"},   // exact names only
      {"%skip% %dup% %after%", "second first %after%"},
      {"%pct%", "%s%\\n"},  // inserted values are not scanned again
      {"\\\"\\\\\\a\\b\\f\\n\\r\\t\\v", "\"\\\a\b\f\n\r\t\v"},
      {"a\\0b", "a\0b"s},
      {"\\q\\%i%", "\\q\\%i%"},  // the pair takes the percent sign along
      {"%\\n%", "%\\n%"},
      {"end\\", "end"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(expand(c.tmpl), c.want) << c.tmpl;
  EXPECT_EQ(expand("%i% %s%", nullptr), "%i% %s%");
}

TEST(Placeholders, NewOrGivenBuffer) {
  buffer *fresh = expand_named_placeholders(nullptr, "", kParams);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(BufferLength(fresh), 0u);
  EXPECT_EQ(BufferData(fresh), nullptr);
  BufferFree(fresh);

  buffer *given = BufferNew(0);
  BufferAppendString(given, "pre:");
  EXPECT_EQ(expand_named_placeholders(given, "%s%", kParams), given);
  EXPECT_EQ(expand_named_placeholders(given, "/%i%", kParams), given);
  EXPECT_STREQ(BufferCStr(given), "pre:text/-1");
  BufferFree(given);
}

// A capped expansion adds at most its bytes, however often the template
// repeats a value, and never ends inside a UTF-8 character.
TEST(Placeholders, ACappedExpansionStopsAtItsBytes) {
  const std::string long_text(16384, 'n');
  const named_param params[] = {named_param_text("name", long_text.c_str()),
                                named_param_text("e", "\xC3\xA9"),  // two bytes
                                named_param_number(nullptr, NAMED_PARAM_END, 0)};
  std::string repeated;
  for (int i = 0; i < 20000; i++) repeated += "%name%";
  const struct {
    std::string tmpl;
    size_t cap;
    std::string start;  // of the buffer before
    std::string want;
  } cases[] = {
      {repeated, kLogLineMax, "", std::string(kLogLineMax, 'n')},
      {"ab%e%", 3, "", "ab"},  // the character would be cut: left out whole
      {"ab%e%", 4, "", "ab\xC3\xA9"},
      {"%e%%e%", 3, "", "\xC3\xA9"},
      {"xyz", 2, "kept:", "kept:xy"},  // the cap counts what is added
      {"x\\ny", 1, "", "x"},
  };
  for (const auto &c : cases) {
    buffer *given = BufferNew(0);
    BufferAppend(given, c.start.data(), c.start.size());
    buffer *b = expand_named_placeholders_within(given, c.tmpl.c_str(), params, c.cap);
    EXPECT_EQ(std::string(BufferData(b), BufferLength(b)), c.want) << c.tmpl.substr(0, 20);
    BufferFree(b);
  }
}

}  // namespace
