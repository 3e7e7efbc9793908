/*
 * Pins down the escaped text form that NameToText gives file names and shows that it loses no
 * bytes. A name goes through text_of to its text and through name_text_test::name_of back to
 * bytes, first for a table with expected texts, then for generated names.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/charset.h"
#include "platform/charset_name_testutil.h"

namespace {

// The text is heap memory the caller must free, so it is copied first; a null result turns into a
// visible mismatch.
std::string text_of(const std::string &name) {
  char *text = NameToText(name.c_str());
  std::string copy = text ? text : "(none)";
  free(text);
  return copy;
}

// A backslash is escaped only where it would read as an escape itself: \x41 becomes \x5cx41, but
// \xampp stays, since m is no hex digit.
TEST(NameText, EscapesOnlyWhatATextCannotCarry) {
  const struct {
    const char *name;
    const char *text;
  } cases[] = {
      {"", ""},
      {"/srv/plain name.txt", "/srv/plain name.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"bad-\xFF\xFE-utf8.com", "bad-\\xff\\xfe-utf8.com"},
      {"line\nbreak\ttab\x7F", "line\\x0abreak\\x09tab\\x7f"},
      {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
      {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
      {"beyond \xF4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
      {"cut \xE2\x82", "cut \\xe2\\x82"},
      {"stray \x80 byte", "stray \\x80 byte"},
      {"looks escaped \\x41 \\xF0", "looks escaped \\x5cx41 \\x5cxF0"},
      {"\\\\server\\share\\xampp \\x4 \\", "\\\\server\\share\\xampp \\x4 \\"},
      {"before a byte \\\xFF", "before a byte \\\\xff"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(text_of(c.name), c.text) << c.name;
    EXPECT_EQ(name_text_test::name_of(c.text), c.name) << c.text;
  }
  EXPECT_EQ(NameToText(nullptr), nullptr);
}

// Every name of up to four bytes from an alphabet of the troublesome ones
// reads back to itself, and its text is valid UTF-8 without control
// characters.
TEST(NameText, EveryShortNameReadsBack) {
  const std::string alphabet = {'\\', 'x', 'a', '0', '\n', '\xFF', '\xC3', '\xA9', '\xE2', '\x82'};
  std::vector<std::string> names = {""};
  for (size_t length = 1; length <= 4; length++) {
    const size_t shorter = names.size();
    for (size_t i = 0; i < shorter; i++) {
      // Extending only names one byte shorter builds each name once: 1 + 10 + 100 + 1000 + 10000 =
      // 11111.
      if (names[i].size() != length - 1) continue;
      for (char c : alphabet) names.push_back(names[i] + c);
    }
  }
  for (const std::string &name : names) {
    const std::string text = text_of(name);
    ASSERT_EQ(name_text_test::name_of(text), name) << text;
    // Utf8IsValid gives 0 for an empty string, hence the exception.
    ASSERT_TRUE(text.empty() || Utf8IsValid(text.c_str())) << text;
    for (char t : text) ASSERT_FALSE(static_cast<unsigned char>(t) < 0x20) << text;
  }
}

}  // namespace
