// Host names, addresses, output lines and the detail line of a failed
// program's output.
#include "syscon/text_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pins down the text checks with tables of inputs and expected answers, most of them sitting right
// at a limit. Names and addresses are tested for acceptance on both sides of each length or prefix
// bound, and the line routines for how they treat CRLF, empty lines and a last line without a
// break. Each case prints its input on failure, as the loop alone would not tell which one broke.
TEST(TextChecks, HostNames) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a label of 61 make 189 + 3 + 61 = 253, the longest name
  // allowed. Adding one "c" keeps the last label legal at 62, so only the total length can refuse
  // it.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"vshield-01.example", true}, {"a", true}, {"10.0.0.1", true}, {label63, true},
      {name253, true},             {"", false}, {"a..b", false},   {"trailing.", false},
      {".leading", false},          {label63 + "a", false},         {name253 + "c", false},
      {"under_score", false},       {"blank name", false},          {"ümlaut", false},
  };
  for (const auto &c : cases) EXPECT_EQ(hostname_is_valid(c.name.c_str()), c.valid) << c.name;
}

// The same "fe80::1/64" appears with and without allow_prefix to show that the flag alone decides,
// and 128 and 129 stand on either side of the prefix limit. An IPv4 address must fail when IPv6 is
// asked for.
TEST(TextChecks, Addresses) {
  const struct {
    const char *text;
    bool ipv6;
    bool allow_prefix;
    bool valid;
  } cases[] = {
      {"192.168.1.10", false, false, true}, {"192.168.1.256", false, false, false},
      {"192.168.1", false, false, false},   {"fe80::1", true, false, true},
      {"fe80::1/64", true, false, false},   {"fe80::1/64", true, true, true},
      {"fe80::1/128", true, true, true},    {"fe80::1/129", true, true, false},
      {"fe80::1/-1", true, true, false},    {"fe80::1/x", true, true, false},
      {"10.0.0.1", true, false, false},     {"", false, false, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ip_address_is_valid(c.text, c.ipv6, c.allow_prefix), c.valid) << c.text;
}

TEST(TextChecks, SplitLinesDropsEmptyPieces) {
  EXPECT_EQ(text_split_lines("one\r\ntwo\n\nthree\r"),
            (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(text_split_lines("").empty());
  EXPECT_TRUE(text_split_lines(nullptr).empty());
}

TEST(TextChecks, LineValueIsTheRestOfTheFirstLineWithTheKey) {
  // The key comes after an unrelated line, occurs twice and ends in CRLF once; the last line is a
  // bare key without a break.
  const char *output = "noise\nVSHIELD_ADDR:10.0.0.5\r\nVSHIELD_ADDR:second\nKEY:";
  size_t length = 0;
  const char *value = text_line_value(output, "VSHIELD_ADDR:", &length);
  ASSERT_NE(value, nullptr);
  // The length must leave out the CR, and the first of the two matching lines wins.
  EXPECT_EQ(std::string(value, length), "10.0.0.5");
  value = text_line_value(output, "KEY:", &length);
  ASSERT_NE(value, nullptr);
  // A key with nothing behind it is found with length 0, which differs from the nullptr of a
  // missing key.
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(text_line_value(output, "MISSING:", &length), nullptr);
  // This key starts with the whole first line and is longer, so comparing past the line's end
  // would be the mistake it catches.
  EXPECT_EQ(text_line_value(output, "noise-longer-than-the-line", &length), nullptr);
  EXPECT_EQ(text_line_value(nullptr, "KEY:", &length), nullptr);
}

TEST(TextChecks, CommandErrorDetail) {
  // "sentence.end" has no blank after its period and so is not cut, and "line one\n\n" has only
  // breaks left and so gets no dots.
  const struct {
    const char *output;
    const char *detail;
  } cases[] = {
      {"first line\nsecond line\n", "first line..."},
      {"It failed. Try again later.\n", "It failed."},
      {"single line\n", "single line"},
      {"single line", "single line"},
      {"no sentence.end here", "no sentence.end here"},
      {"line one\n\n", "line one"},
      {"line. then\nmore", "line."},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(command_error_detail(c.output), c.detail) << c.output;
}

}  // namespace
