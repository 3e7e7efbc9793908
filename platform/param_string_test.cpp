/*
 * Checks parameter strings from building through joining, splitting and expansion, mostly with
 * tables of inputs and exact expected texts. Small helpers turn a table row into the matching add
 * call and copy split pieces into owned strings. A round trip over generated values ties joining
 * and splitting together, and long values push the text past its inline storage. The last test
 * exercises the growing string storage directly.
 */
#include "platform/param_string.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

// What one argument adds: a text (NULL for none), a code or a pair.
struct Entry {
  // 't', 'c' or 'p'; add() treats anything but the first two as a pair, and each kind reads only
  // its own fields.
  char kind;
  const char *name;
  const char *text;
  unsigned a;
  int b;
};

Entry text(const char *name, const char *value) { return Entry{'t', name, value, 0, 0}; }
Entry code(const char *name, unsigned value) { return Entry{'c', name, nullptr, value, 0}; }
Entry pair(const char *name, unsigned a, int b) { return Entry{'p', name, nullptr, a, b}; }

// Returns void because ASSERT_EQ leaves the function with a plain return; a failure ends this
// helper, not the calling test.
void add(ParamStringList &list, const Entry &e) {
  switch (e.kind) {
    case 't':
      ASSERT_EQ(list.AddText(e.name, e.text), 1);
      break;
    case 'c':
      ASSERT_EQ(list.AddCode(e.name, e.a), 1);
      break;
    default:
      ASSERT_EQ(list.AddPair(e.name, e.a, e.b), 1);
  }
}

// Copies the pieces, since they point into the list's storage and the next split or join
// overwrites them. EXPECT_EQ is used because ASSERT_EQ cannot return from a function with a
// result.
std::vector<std::string> split(ParamStringList &list, const char *text) {
  CArray<const char *, const char *const &> pieces;
  EXPECT_EQ(list.Split(text, &pieces), 1);
  std::vector<std::string> out;
  for (long i = 0; i < pieces.GetSize(); ++i) out.push_back(pieces[i]);
  return out;
}

TEST(ParamString, Join) {
  // 300 characters exceed the 128 inline ones of the list's text. Both strings must outlive the
  // table, which keeps only their c_str() pointers.
  const std::string long_text(300, 'v');
  const std::string long_joined = "${Long}=" + long_text + "|${B}=";
  struct Case {
    std::vector<Entry> entries;
    const char *joined;  // nullptr: no text
  } cases[] = {
      {{text("Reason", "a|b"), code("Code", 5)}, "${Reason}=a\\|b|#{Code}=5"},
      {{}, nullptr},
      {{text("Reason", nullptr)}, nullptr},  // an argument without text adds nothing
      {{text("Path", "c:\\dir\\")}, "${Path}=c:\\\\dir\\\\"},
      {{pair("Pos", 3, -1), code("Max", UINT_MAX)}, "#{Pos}=3,-1|#{Max}=4294967295"},
      {{text("Long", long_text.c_str()), text("B", "")}, long_joined.c_str()},
  };
  for (const Case &c : cases) {
    ParamStringList list;
    for (const Entry &e : c.entries) add(list, e);
    const char *joined = list.Join();
    if (!c.joined)
      EXPECT_EQ(joined, nullptr);
    else
      EXPECT_STREQ(joined, c.joined);
  }
}

TEST(ParamString, JoinIsCachedUntilTheNextAdd) {
  ParamStringList list;
  list.AddText("A", "1");
  const char *first = list.Join();
  // Compares addresses, not text: an unchanged list must hand back the cached pointer. After the
  // next add that pointer is no longer valid, so only the new join is read.
  EXPECT_EQ(list.Join(), first);
  list.AddCode("B", 2);
  EXPECT_STREQ(list.Join(), "${A}=1|#{B}=2");
}

// Rows are C++ literals, so each backslash is doubled. The third text is x\\\|y: the first pair
// gives a backslash, the second a '|', and no separator remains to split at.
TEST(ParamString, Split) {
  struct Case {
    const char *text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"x\\\\|y", {"x\\", "y"}},
      {"x\\|y", {"x|y"}},
      {"x\\\\\\|y", {"x\\|y"}},
      {"a|b|c", {"a", "b", "c"}},
      {"a|", {"a", ""}},
      {"|a", {"", "a"}},
      {"", {}},
      {"a\\", {"a"}},       // a lone escape at the end is dropped
      {"\\a\\b", {"ab"}},   // any escaped character is taken literally
  };
  // One list serves all rows, so pieces left over from an earlier split would show up as a
  // failure.
  ParamStringList list;
  for (const Case &c : cases) EXPECT_EQ(split(list, c.text), c.pieces) << c.text;
  CArray<const char *, const char *const &> pieces;
  EXPECT_EQ(list.Split(nullptr, &pieces), 0);
}

TEST(ParamString, OtherSeparatorAndEscape) {
  ParamStringList list(';', '^');
  // With ';' and '^' in charge, '|' and the backslash are ordinary characters and must come
  // through without an escape.
  list.AddText("K", "a;b^c|d\\");
  EXPECT_STREQ(list.Join(), "${K}=a^;b^^c|d\\");
  EXPECT_EQ(split(list, list.Join()), std::vector<std::string>{"${K}=a;b^c|d\\"});
}

TEST(ParamString, JoinThenSplitRoundTrips) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Separator and escape stand in it twice each, so 4 of the 11 characters drawn from need
  // escaping.
  const char alphabet[] = "ab|\\|\\{}=$#";
  for (int round = 0; round < 200; ++round) {
    ParamStringList list;
    std::vector<std::string> expected;
    // One to five entries, never none: Join would return NULL, from which no std::string can be
    // made.
    int n = 1 + rng() % 5;
    for (int i = 0; i < n; ++i) {
      std::string value;
      for (int k = rng() % 12; k > 0; --k) value += alphabet[rng() % (sizeof alphabet - 1)];
      std::string name = "N" + std::to_string(i);
      list.AddText(name.c_str(), value.c_str());
      expected.push_back("${" + name + "}=" + value);
    }
    // Copied because Split writes over the storage Join returned, while this text is still needed
    // for the failure message.
    std::string joined = list.Join();
    ASSERT_EQ(split(list, joined.c_str()), expected) << joined;
  }
}

TEST(ParamString, Expand) {
  // With "${" and "}" the placeholder is 263 characters long, above the limit of 255 in Expand.
  const std::string long_name(260, 'n');
  const std::string long_tmpl = "[${" + long_name + "}]";
  struct Case {
    const char *tmpl;
    const char *result;
  } cases[] = {
      {"File ${File} failed: ${Reason}.", "File /tmp/a|b failed: ."},
      {"${Code} ${File}", " /tmp/a|b"},  // numeric entries never match
      {"no placeholders", "no placeholders"},
      {"${File}${File}", "/tmp/a|b/tmp/a|b"},
      {"open ${File", "open ${File"},   // no closing brace ends the scan
      {"$File} {File} $", "$File} {File} $"},
      {"${Fi}${}", ""},
      {long_tmpl.c_str(), "[]"},      // placeholders above 255 characters expand to nothing
  };
  ParamStringList args;
  args.AddText("File", "/tmp/a|b");
  args.AddCode("Code", 7);
  std::string joined = args.Join();
  for (const Case &c : cases) {
    // A fresh list without entries shows that Expand takes its values from the joined text alone.
    ParamStringList list;
    InlineString<256> out;
    ASSERT_EQ(list.Expand(&out, c.tmpl, joined.c_str()), 1) << c.tmpl;
    // The length includes the NUL, so even an empty expansion has length 1.
    ASSERT_GT(out.Length(), 0u);
    EXPECT_EQ(out.Data()[out.Length() - 1], '\0');
    EXPECT_STREQ(out.Data(), c.result);
  }
  InlineString<256> out;
  EXPECT_EQ(args.Expand(&out, "x", nullptr), 0);
  EXPECT_EQ(args.Expand(&out, nullptr, "a"), 0);
  EXPECT_EQ(args.Expand(nullptr, "x", "a"), 0);
}

// The joined argument points into the list's own text storage, which Split refills while reading
// it. The 500-character value also takes both that text and out beyond their inline sizes.
TEST(ParamString, ExpandFromItsOwnJoin) {
  ParamStringList list;
  list.AddText("Reason", "a\\|b");
  list.AddText("User", std::string(500, 'u').c_str());
  InlineString<256> out;
  ASSERT_EQ(list.Expand(&out, "${Reason}:${User}", list.Join()), 1);
  EXPECT_EQ(std::string(out.Data()), "a\\|b:" + std::string(500, 'u'));
}

TEST(InlineString, GrowsInStepsBeyondItsInlineStorage) {
  struct Case {
    size_t need, capacity;
  } cases[] = {{128, 128}, {129, 256}, {256, 512}, {300, 512}};
  for (const Case &c : cases) {
    InlineString<256> s;
    // Content put in before the growth must still be there after it.
    ASSERT_EQ(s.Append("ab", 2), 1);
    ASSERT_EQ(s.Reserve(c.need), 1);
    EXPECT_EQ(s.Capacity(), c.capacity) << c.need;
    EXPECT_EQ(std::string(s.Data(), s.Length()), "ab");
  }
  InlineString<128> s;
  std::string text(1000, 'z');
  ASSERT_EQ(s.Append(text.data(), text.size()), 1);
  // 1024 is 128 doubled three times, the first such size that holds 1000.
  EXPECT_EQ(s.Capacity(), 1024u);
  EXPECT_EQ(std::string(s.Data(), s.Length()), text);
}

}  // namespace
