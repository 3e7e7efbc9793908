/*
 * Runs the field splitter and the attribute readers over tables of inputs and expected results.
 * The splitter takes a mutable pointer, so it gets a fresh writable copy of the text for each row.
 * Each attribute row goes through the narrow and then the wide function, so a row added there
 * tests both.
 */
#include "platform/strfields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
  const char *text;
  const char *delims;
  // The limit passed to the splitter, at most 4 here: "a;b;c" with 2 yields "a" and "b" and no
  // third field.
  int count;
  std::vector<std::string> fields;
};

const SplitCase kSplit[] = {
    {"a, \"b c\",d", nullptr, 3, {"a", "b c", "d"}},
    {"", nullptr, 3, {""}},
    {"a,,b", nullptr, 4, {"a", "", "b"}},
    {"a;b;c", nullptr, 2, {"a", "b"}},
    {"a,", nullptr, 4, {"a", ""}},
    {"  x", nullptr, 4, {"x"}},
    {"a b", ",", 4, {"a b"}},
    {"k|v", "|", 4, {"k", "v"}},
    {"\"unclosed a,b", nullptr, 4, {"unclosed a,b"}},
    {"\"q\"x,y", nullptr, 4, {"q", "", "y"}},  // the character after the quote is consumed
    {"\"q\"", nullptr, 4, {"q"}},
    {"a,b", nullptr, 0, {}},
};

TEST(StrSplitFields, SplitsQuotedAndDelimitedFields) {
  for (const SplitCase &c : kSplit) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    char *f[4] = {};
    int n = StrSplitFields(&text[0], c.delims, c.count, &f[0], &f[1], &f[2], &f[3]);
    // Stops the test on a wrong count, because the loop below uses n to index both f and c.fields.
    ASSERT_EQ(n, static_cast<int>(c.fields.size()));
    for (int i = 0; i < n; ++i) EXPECT_EQ(f[i], c.fields[i]) << i;
  }
}

struct AttrCase {
  const char *text, *name;
  // Must not exceed 16, the capacity of both buffers in the test. With 4, the value 12345 leaves
  // "123" in the buffer and still returns 0.
  size_t size;
  int ret;
  const char *value;
};

const AttrCase kAttr[] = {
    {"x=\"1\" id=\"42\"", "id", 16, 1, "42"},
    {"xid=\"42\"", "id", 16, 0, ""},
    {"xid=\"1\" id=\"2\"", "id", 16, 1, "2"},
    {"a=\"x\"id=\"7\"", "id", 16, 1, "7"},
    {"\tid=\"t\"", "id", 16, 1, "t"},
    {"id=\"\"", "id", 16, 1, ""},
    {"id=\"42", "id", 16, 0, ""},
    {"id = \"42\"", "id", 16, 0, ""},
    {"id=42", "id", 16, 0, ""},
    {"id=\"12345\"", "id", 4, 0, "123"},
    {"id=\"1\"", "", 16, 0, ""},
};

TEST(StrAttrValue, FindsOnlyWholeNamesFollowedByQuotedValues) {
  for (const AttrCase &c : kAttr) {
    SCOPED_TRACE(c.text);
    // The rows that expect an empty value pass only if a failed lookup clears this old content.
    char buf[16] = "junk";
    EXPECT_EQ(StrAttrValue(c.text, c.name, buf, c.size), c.ret);
    EXPECT_STREQ(buf, c.value);

    // Widening unit by unit through iterators is enough because the table holds only ASCII.
    std::string t = c.text, n = c.name, v = c.value;
    wchar_t wbuf[16] = L"junk";
    EXPECT_EQ(WcsAttrValue(std::wstring(t.begin(), t.end()).c_str(),
                           std::wstring(n.begin(), n.end()).c_str(), wbuf, c.size),
              c.ret);
    EXPECT_EQ(std::wstring(wbuf), std::wstring(v.begin(), v.end()));
  }
  EXPECT_EQ(StrAttrValue("id=\"1\"", "id", nullptr, 4), 0);
}

TEST(StrAttrInt, ReadsIntegersLikePercentI) {
  struct {
    const char *text;
    int ret, out;
  } cases[] = {
      {"n=\"42\"", 1, 42}, {"n=\"0x1F\"", 1, 31}, {"n=\"010\"", 1, 8}, {"n=\"-5\"", 1, -5},
      {"n=\"7up\"", 1, 7}, {"n=\"abc\"", 0, -1},  {"m=\"3\"", 0, -1},
  };
  for (auto &c : cases) {
    // No row expects 99, so an output left unwritten shows up; a failed read has to store -1.
    int out = 99;
    EXPECT_EQ(StrAttrInt(c.text, "n", &out), c.ret) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
  int out = 99;
  EXPECT_EQ(WcsAttrInt(L"a=\"1\" n=\"0x10\"", L"n", &out), 1);
  EXPECT_EQ(out, 16);
  EXPECT_EQ(StrAttrInt("n=\"1\"", "n", nullptr), 0);
}

}  // namespace
