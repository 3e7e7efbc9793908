// Line patterns, line ends, schedule ranges, variable lines and named lists.
#include "daemon/services/text_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/variable.h"

namespace {

// Runs the text helpers over tables of inputs and expected results, with single checks where a
// table does not fit. Matcher outputs are compared as strings through one helper, which also
// accepts a buffer that has no data pointer yet. Schedule bits are turned into a list of numbers,
// so a failure shows which bits were set.
std::string text_of(buffer *b) { return std::string(BufferData(b) ? BufferData(b) : "", BufferLength(b)); }

TEST(ScanLinePattern, ServiceFileLines) {
  buffer *a = BufferNew(0), *b = BufferNew(0), *c = BufferNew(0);
  const struct {
    const char *line;
    int result;
    const char *w1, *w2, *w3;
  } rows[] = {
      {"  auth required pam_unix.so\n", 0, "auth", "required", "pam_unix.so"},
      {"auth required   pam_unix.so nullok\r\n", 0, "auth", "required", "pam_unix.so"},
      {"auth\trequired x\n", 0, "auth\trequired", "x", ""},  // fields end at a space only
      {"account sufficient", 0, "account", "sufficient", ""},  // ends before the pattern
      {"", 0, "", "", ""},
      {"\n", 0, "", "", ""},
  };
  for (const auto &r : rows) {
    // Needed for each row, since a directive that is not reached leaves its buffer alone and the
    // last row's text would show up again.
    BufferClear(a), BufferClear(b), BufferClear(c);
    // For "auth\trequired x" the first field runs over the tab to the space, the second takes "x",
    // and the line ends before the third.
    EXPECT_EQ(scan_line_pattern(r.line, "# #s # #s # #s ", a, b, c), r.result) << r.line;
    EXPECT_EQ(text_of(a), r.w1) << r.line;
    EXPECT_EQ(text_of(b), r.w2) << r.line;
    EXPECT_EQ(text_of(c), r.w3) << r.line;
  }
  // A null line returns before any argument is fetched, so none has to be passed.
  EXPECT_EQ(scan_line_pattern(nullptr, "#s "), -1);
  BufferFree(a), BufferFree(b), BufferFree(c);
}

TEST(ScanLinePattern, NumbersAndTexts) {
  int d = -1;
  i64 l = -1, x = -1;
  EXPECT_EQ(scan_line_pattern("port=8080 size=123456789012 id=ff0A;", "port=#d size=#l id=#x;", &d,
                              &l, &x),
            0);
  EXPECT_EQ(d, 8080);
  EXPECT_EQ(l, 123456789012);
  EXPECT_EQ(x, 0xff0a);
  d = -1;
  // "#d" finds no digit, consumes nothing and leaves d alone; the literal "abc" then matches the
  // rest.
  EXPECT_EQ(scan_line_pattern("port=abc", "port=#dabc", &d), 0);  // no digit is no mismatch
  EXPECT_EQ(d, -1);
  // Fails at 'p' against 'h', before the number is reached.
  EXPECT_EQ(scan_line_pattern("port=1", "host=#d", &d), -1);
  EXPECT_EQ(scan_line_pattern("Port=1", "port=#d", &d), -1);  // literals are case-sensitive

  // None of these patterns stores anything, so the calls pass no outputs. "au" fails because two
  // characters cannot hold the four of "auth".
  const struct {
    const char *line, *pattern;
    int result;
  } texts[] = {
      // The character after the closing '#' is skipped unchecked.
      {"AUTH x", "#{auth#_ x", 0},      {"Auth x", "#{auth#_ x", 0},
      {"account x", "#{auth#_ x", -1},  {"y", "#[x# y", 0},  // optional text consumes nothing
      {"xy", "#[x# y", 0},              {"au", "#{auth# ", -1},
      {"abc\rdef", "abc\rdef", 0},      // a lone CR is an ordinary character
      {"abc", "#q", -1},                // unknown directive
  };
  for (const auto &t : texts)
    EXPECT_EQ(scan_line_pattern(t.line, t.pattern), t.result) << t.line << " / " << t.pattern;
}

TEST(TextHelpers, CutLineEnd) {
  // Arrays and not literals, because the cut writes into the text.
  char a[] = "abc\r\ndef", b[] = "abc", c[] = "\nx";
  EXPECT_STREQ(StrCutEol(a), "abc");
  EXPECT_STREQ(StrCutEol(b), "abc");
  EXPECT_STREQ(StrCutEol(c), "");
}

TEST(TextHelpers, ScheduleRanges) {
  // Reads the bits in the layout the helper writes: bit b is bit b % 8 of byte b / 8.
  const auto bits_of = [](const sched_parse_state &s) {
    std::string set;
    for (int b = 0; b < kSchedBitsetBits; ++b)
      if (s.bits[b / 8] & (1 << (b % 8))) set += std::to_string(b) + " ";
    return set;
  };
  // 2500 is the highest bit of the 2501, so a last of 2501 is the first value refused. The
  // negative first gives no bits and no error.
  const struct {
    sched_range range;
    const char *bits;
    bool error;
  } rows[] = {
      {{0, 59, 15}, "0 15 30 45 ", false}, {{5, 5, 1}, "5 ", false},
      {{2498, 2500, 2}, "2498 2500 ", false}, {{0, 2501, 1}, "", true},
      {{10, 9, 1}, "", true}, {{0, 10, 0}, "", true}, {{0, 10, -1}, "", true},
      {{-5, 10, 1}, "", false},
  };
  for (const auto &r : rows) {
    // Fresh for each row, as the helper sets bits and flags but does not clear them.
    sched_parse_state s{};
    sched_bitset_set_range(&s, &r.range);
    EXPECT_EQ(bits_of(s), r.bits) << r.range.first << ".." << r.range.last;
    EXPECT_EQ(s.error, r.error);
    EXPECT_FALSE(s.missing_range);
  }
  sched_parse_state s{};
  sched_bitset_set_range(&s, nullptr);
  EXPECT_TRUE(s.missing_range);
}

TEST(TextHelpers, VariableLinesAndNamedLists) {
  // The list gets a free function for its items, so freeing the list at the end frees the
  // variables too.
  struct_list *vars = ListNew("vars", [](void *v) { VariableFree(static_cast<variable *>(v)); });
  ListAppend(vars, VariableNewInt("count", VariableAllocInt(3), 0));
  ListAppend(vars, VariableNewBool("on", VariableAllocInt(1), 0));
  ListAppend(vars, VariableNewString("text", strdup("first\nsecond"), 0));
  // 1 << 40 does not fit in 32 bits, so a value cut to int would print wrongly.
  ListAppend(vars, VariableNewLong("big", VariableAllocLong(1L << 40), 0));
  ListAppend(vars, VariableNewInt("empty", nullptr, 1));
  buffer *out = BufferNew(0);
  variable_list_print(vars, out);
  EXPECT_EQ(text_of(out), "count = 3\non = yes\ntext = \"first\"\nbig = 1099511627776\nempty\n");
  // The lookup gives the whole text, although the printed line stopped at the LF.
  EXPECT_STREQ(variable_list_get_string(vars, "text"), "first\nsecond");
  EXPECT_EQ(variable_list_get_string(vars, "missing"), nullptr);
  EXPECT_EQ(variable_list_is_true(vars, "on"), 1);
  EXPECT_EQ(variable_list_is_true(vars, "missing"), 0);

  struct_list *named = ListNew("Profiles", nullptr);
  // The comparison is called directly, with the list itself as the item. A different case or a
  // mere prefix must not count as equal.
  EXPECT_EQ(find_list_by_name(named, "Profiles"), 0);
  EXPECT_NE(find_list_by_name(named, "profiles"), 0);
  EXPECT_NE(find_list_by_name(named, "Profile"), 0);
  ListFree(named);
  BufferFree(out);
  ListFree(vars);
}

}  // namespace
