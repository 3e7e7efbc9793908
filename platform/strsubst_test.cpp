/*
 * Exercises in-place replacement, pair lists, template expansion and placeholder upper-casing. The
 * two in-place replacement tables go through in_buffer, which adds guard units behind the declared
 * size and hands back both the text and the return value. Expansion is tested as a two-step
 * protocol, where a failed call stores the needed size and the same call is then repeated with it.
 * The wide functions get one sample each, as they share their templates with the narrow ones.
 */
#include "platform/strsubst.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

namespace {

// Runs an in-place routine on text held in a buffer of `size` units inside
// a larger one pre-filled with 'X', and checks that nothing beyond size was
// written.
template <class F>
std::string in_buffer(const char *text, size_t size, F f, int *ret) {
  std::string buf(size + 8, 'X');
  // Copies the terminator too. The text with its terminator has to fit in size, or it would
  // overwrite the guard units and fail the check below.
  std::copy(text, text + strlen(text) + 1, buf.begin());
  *ret = f(&buf[0], size);
  EXPECT_EQ(buf.substr(size), std::string(8, 'X')) << "written past the size";
  // Going through c_str() ends the result at the terminator and drops the filler behind it.
  return buf.c_str();
}

struct ReplaceCase {
  const char *text;
  size_t size;
  const char *pattern, *replacement;
  const char *want;
  int ret;
};

// In the row with size 5, the first replacement turns "aaa" into "bbaa". A second would make five
// characters and leave no room for the terminator, so the call returns 0 and not 1, yet the first
// change stays.
const ReplaceCase kReplace[] = {
    {"aaa", 16, "a", "bb", "bbbbbb", 3},
    {"aXa", 16, "a", "aa", "aaXaa", 2},  // inserted text is not searched again
    {"abab", 16, "ab", "ab", "abab", 2},
    {"xyxy", 16, "xy", "z", "zz", 2},
    {"abc", 16, "b", "", "ac", 1},
    {"abc", 16, "x", "y", "abc", 0},
    {"abc", 16, "", "y", "abc", 0},      // empty pattern: nothing to do
    {"aaa", 5, "a", "bb", "bbaa", 0},    // second one would not fit
    {"abc", 4, "c", "cc", "abc", 0},
};

TEST(StrReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  for (const ReplaceCase &c : kReplace) {
    SCOPED_TRACE(std::string(c.text) + ": " + c.pattern + " -> " + c.replacement);
    int ret = 0;
    std::string got = in_buffer(c.text, c.size, [&](char *b, size_t s) {
      return StrReplaceAll(b, s, c.pattern, c.replacement);
    }, &ret);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ret, c.ret);
  }
  wchar_t w[16] = L"aXa";
  EXPECT_EQ(WcsReplaceAll(w, 16, L"a", L"aa"), 2);
  EXPECT_STREQ(w, L"aaXaa");
}

TEST(StrReplaceAll, UnterminatedTextIsLeftAlone) {
  // Holds no terminator within its size, so the length scan reaches the limit and the routine
  // gives up before searching. The check below passes the length 4 for the same reason.
  char buf[4] = {'a', 'a', 'a', 'a'};
  EXPECT_EQ(StrReplaceAll(buf, sizeof buf, "a", "b"), 0);
  EXPECT_EQ(std::string(buf, 4), "aaaa");
}

struct VarsCase {
  const char *text;
  size_t size;
  const char *pairs;
  std::string want;
  int ret;
};

// Must be defined before kLongPair and kVars, which read it during their own initialisation.
const std::string kLongName(300, 'N');
const std::string kLongPair = kLongName + "=v";

// Values are cut to the room left by the text behind the name. For "%A%/x" with size 6, one unit
// goes to the terminator and two to "/x", so three remain and "/opt" becomes "/op". A pair without
// '=' ends the list but does not count as a cut, so those rows return 1.
const VarsCase kVars[] = {
    {"%A%/x", 64, "%A%=/opt|%B%=y", "/opt/x", 1},
    {"%A%/x", 6, "%A%=/opt|%B%=y", "/op/x", 0},
    {"%A%%B%%A%", 64, "%A%=1|%B%=2", "121", 1},
    {"%A%", 64, "%A%=%B%|%B%=z", "z", 1},  // later pairs see earlier output
    {"%A%", 64, "%A%=x%A%x", "x%A%x", 1},  // a value holding its name ends
    {"%A%", 8, "%A%=%A%%A%%A%", "%A%%A%%", 0},
    {"%A% %A%", 64, "%A%=", " ", 1},
    {"abc", 64, "b=1|nobar", "a1c", 1},
    {"abc", 64, "noequals|b=1", "abc", 1},  // the walk stops at a pair without '='
    {"a=b", 64, "=x", "a=b", 1},            // empty name does nothing
    // The name is cut to 255 characters: 45 Ns stay behind the value.
    {kLongName.c_str(), 512, kLongPair.c_str(), "v" + std::string(45, 'N'), 1},
};

TEST(StrReplaceVars, AppliesPairsInOrderAndCutsValues) {
  for (const VarsCase &c : kVars) {
    // Shortens the labels, since one row has a name of 300 characters.
    SCOPED_TRACE(std::string(c.text).substr(0, 20) + " with " + std::string(c.pairs).substr(0, 20));
    int ret = 0;
    std::string got = in_buffer(c.text, c.size, [&](char *b, size_t s) {
      return StrReplaceVars(b, s, c.pairs);
    }, &ret);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ret, c.ret);
  }
  char text[8] = "x";
  EXPECT_EQ(StrReplaceVars(text, sizeof text, nullptr), 0);
  wchar_t w[16] = L"%A%/x";
  EXPECT_EQ(WcsReplaceVars(w, 16, L"%A%=/opt"), 1);
  EXPECT_STREQ(w, L"/opt/x");
}

struct ExpandCase {
  const char *tmpl, *pairs;
  size_t size;
  int ret;
  const char *out;    // when ret is 1
  // Stays at the passed size on success; on failure it becomes the needed size with terminator,
  // such as 4 for "avb".
  size_t size_after;
};

// In the row with "x${K}y", the key is first found in front of 'y' rather than '='. The lookup
// stops there and yields an empty value, although a proper pair follows.
const ExpandCase kExpand[] = {
    {"a${K}b", "${K}=v|x=y", 16, 1, "avb", 16},
    {"a${K}b", "${K}=v|x=y", 3, 0, nullptr, 4},
    {"a${U}b", "${K}=v", 16, 1, "ab", 16},
    {"${K}", "x${K}y|${K}=v", 16, 1, "", 16},  // only the first occurrence counts
    {"${A}${B}", "${A}=1|${B}=22", 4, 1, "122", 4},
    {"${A}${B}", "${A}=1|${B}=22", 3, 0, nullptr, 4},
    {"a${K", "${K}=v", 16, 1, "a${K", 16},
    {"plain", "", 16, 1, "plain", 16},
};

TEST(StrExpandVars, ExpandsWithMeasureAndRetry) {
  for (const ExpandCase &c : kExpand) {
    SCOPED_TRACE(std::string(c.tmpl) + " size " + std::to_string(c.size));
    char out[32];
    size_t size = c.size;
    EXPECT_EQ(StrExpandVars(out, c.tmpl, c.pairs, &size), c.ret);
    EXPECT_EQ(size, c.size_after);
    if (c.ret) {
      EXPECT_STREQ(out, c.out);
    } else {
      // size now holds what the failed call reported, so repeating the call unchanged has to
      // succeed.
      EXPECT_EQ(StrExpandVars(out, c.tmpl, c.pairs, &size), 1);  // the retry fits
    }
  }
}

TEST(StrExpandVars, MeasuresWithoutBufferAndRefusesMissingParts) {
  size_t size = 100;
  EXPECT_EQ(StrExpandVars(nullptr, "a${K}b", "${K}=vvv", &size), 0);
  // Five characters of "avvvb" plus the terminator. The two refused calls that follow must leave
  // this number as it is.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(StrExpandVars(nullptr, nullptr, "", &size), 0);
  EXPECT_EQ(StrExpandVars(nullptr, "a", nullptr, &size), 0);
  EXPECT_EQ(size, 6u);
  wchar_t w[16];
  size = 16;
  EXPECT_EQ(WcsExpandVars(w, L"<${K}>", L"${K}=v", &size), 1);
  EXPECT_STREQ(w, L"<v>");
}

// A closing '%' does not open the next run: in "%a%b%c%" the scan goes on behind the second '%',
// so b stays lower case while a and c change.
TEST(StrUpperPlaceholders, UpperCasesClosedRunsOnly) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"%path%/x", "%PATH%/x"},
      {"%a b% %c;d% %e,f%", "%a b% %c;d% %e,f%"},
      {"%a%b%c%", "%A%b%C%"},
      {"100% sure", "100% sure"},
      {"%%", "%%"},
      {"%\tx%", "%\tx%"},
      {"%\xC3\xA9%", "%\xC3\xA9%"},
  };
  // In the "C" locale toupper leaves bytes above 0x7F alone, which the row with the two-byte
  // character relies on.
  setlocale(LC_ALL, "C");
  for (auto &c : cases) {
    // The routine writes into its argument, so it needs a copy and not the literal itself.
    std::string s = c.in;
    EXPECT_EQ(StrUpperPlaceholders(&s[0]), &s[0]);
    EXPECT_EQ(s, c.out);
  }
  wchar_t w[] = L"%dir%\\%x y%";
  EXPECT_STREQ(WcsUpperPlaceholders(w), L"%DIR%\\%x y%");
}

}  // namespace
