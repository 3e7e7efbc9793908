/*
 * Checks bounded printing, number formatting and plural selection against small capacities. The
 * print and number tables run through the narrow and wide functions with the same expectations, so
 * the two must agree on return value and content. Buffers start with known filler, which reveals
 * both a missing write and a write past the declared size.
 */
#include "platform/strformat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Formats text (through "%s") into a 16-unit buffer pre-filled with 'X' and
// declared to hold size units.
struct PrintCase {
  const char *text;
  size_t size;
  int want;
  std::string buffer;  // whole buffer afterwards; 'X' fills the rest
};

// The explicit lengths keep the terminator inside the expected string. The first two rows both
// return 7, one for a cut text and one for an exact fit, so the result alone does not tell them
// apart.
const PrintCase kPrint[] = {
    {"abcdefghijklmnopqrst", 8, 7, std::string("abcdefg\0", 8)},
    {"abcdefg", 8, 7, std::string("abcdefg\0", 8)},
    {"abc", 8, 3, std::string("abc\0", 4)},
    {"abc", 1, 0, std::string("\0", 1)},
    {"abc", 0, 0, ""},
};

TEST(StrPrintf, CutsAndAlwaysTerminates) {
  for (const PrintCase &c : kPrint) {
    SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size));
    std::string buf(16, 'X');
    EXPECT_EQ(StrPrintf(&buf[0], c.size, "%s", c.text), c.want);
    std::string want = c.buffer;
    // Pads the expectation to the full 16 units, so the comparison also covers what lies behind
    // the terminator: "abc" and its terminator are followed by twelve 'X'.
    want.resize(16, 'X');
    EXPECT_EQ(buf, want);

    std::wstring wbuf(16, L'X');
    std::string text = c.text;
    std::wstring wtext(text.begin(), text.end());
    EXPECT_EQ(WcsPrintf(&wbuf[0], c.size, L"%ls", wtext.c_str()), c.want);
    EXPECT_EQ(wbuf, std::wstring(want.begin(), want.end()));
  }
}

TEST(StrPrintf, FormatsULong) {
  // A cut number still counts as written: 255 with size 2 gives "2" and 0. Size 1 holds only the
  // terminator and gives 1, and size 0 leaves the "?" in place. The last row expects sixteen
  // digits, so it needs a 64-bit unsigned long.
  struct {
    unsigned long value;
    size_t size;
    int base, want;
    const char *text;
  } cases[] = {
      {255, 8, 16, 0, "ff"}, {255, 8, 10, 0, "255"}, {255, 2, 10, 0, "2"},
      {255, 1, 10, 1, ""},   {255, 0, 10, 1, "?"},    {~0ul, 32, 16, 0, "ffffffffffffffff"},
  };
  for (auto &c : cases) {
    char buf[32] = "?";
    EXPECT_EQ(StrFormatULong(c.value, buf, c.size, c.base), c.want);
    EXPECT_STREQ(buf, c.text);
    wchar_t wbuf[32] = L"?";
    EXPECT_EQ(WcsFormatULong(c.value, wbuf, c.size, c.base), c.want);
    EXPECT_EQ(std::wstring(wbuf), std::wstring(c.text, c.text + strlen(c.text)));
  }
}

struct PluralCase {
  const char *forms;
  int n;
  size_t size;
  std::string want;
};

// Longer than the 256-unit copy StrPluralFormat makes of a form, so 255 characters come out
// although the output has room for 512. These two strings must stay above kPlural, whose
// initialisation takes kLongForms.c_str().
const std::string kLongForm(300, 'x');
const std::string kLongForms = kLongForm + "|%d files";

const PluralCase kPlural[] = {
    {"%d file|%d files|%d files", 1, 64, "1 file"},
    {"%d file|%d files|%d files", 3, 64, "3 files"},
    {"%d file|%d files|%d files", 7, 64, "7 files"},
    {"%d file|%d few|%d many", 0, 64, "0 many"},
    {"%d file|%d few|%d many", -2, 64, "-2 many"},
    {"a|b", 1, 64, "a"},
    {"a|b", 3, 64, "b"},
    {"a|b", 7, 64, "b"},
    {"only %d", 7, 64, "only 7"},
    {"only %d", 2, 64, "only 2"},
    {"a||c", 3, 64, "3"},  // empty alternative keeps the number
    {nullptr, 5, 64, "5"},
    {"%d files", 3, 4, "3 f"},
    {"%d%%", 5, 64, "5%"},
    {"%1$d items", 5, 64, "5 items"},
    // Alternatives that would read other arguments are not used as formats.
    {"%s files", 7, 64, "7"},
    {"%d of %d", 7, 64, "7"},
    {"%ld", 7, 64, "7"},
    {"%n", 7, 64, "7"},
    {kLongForms.c_str(), 1, 512, std::string(255, 'x')},
};

TEST(StrPluralFormat, ChoosesTheFormAndFormatsSafely) {
  for (const PluralCase &c : kPlural) {
    // A std::string cannot be built from a null pointer, so the row without forms gets a
    // substitute label.
    SCOPED_TRACE(std::string(c.forms ? c.forms : "(none)") + " n=" + std::to_string(c.n));
    // Left unfilled because each row has a size of at least 4, for which n itself is written
    // first. No row may use a size above 512.
    char buf[512];
    StrPluralFormat(c.forms, c.n, buf, c.size);
    EXPECT_EQ(buf, c.want);
  }
}

TEST(StrPluralFormat, NothingWithoutRoom) {
  char buf[4] = "abc";
  StrPluralFormat("%d", 5, buf, 0);
  EXPECT_STREQ(buf, "abc");
  // Passes by returning: a null buffer must be left alone even when the size is not 0.
  StrPluralFormat("%d", 5, nullptr, 4);
}

}  // namespace
