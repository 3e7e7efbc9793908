// Address patterns and pairs: parsing into networks or texts, and matching.
#include "daemon/protect/web/address_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Drives the parser and matcher through tables of texts, each row naming its expected result. This
// helper parses both sides, matches them and frees both, so single-pattern rows need only strings;
// an empty string reaches the matcher as a null pattern or candidate. The pair test does the same
// steps itself with the pair functions.
bool matches(const char *pattern_text, const char *candidate_text) {
  address_pattern *pattern = address_pattern_parse(pattern_text);
  address_pattern *candidate = address_pattern_parse(candidate_text);
  const bool match = address_pattern_match(pattern, candidate);
  address_pattern_free(pattern);
  address_pattern_free(candidate);
  return match;
}

TEST(AddressPattern, Parsing) {
  const struct {
    const char *text;
    u32 kind, address, mask;
  } cases[] = {
      {"192.168.1.77", ADDRESS_PATTERN_IPV4, 0xC0A8014D, 0xFFFFFFFF},
      {"192.168.1.77/8", ADDRESS_PATTERN_IPV4, 0xC0000000, 0xFF000000},
      {"192.168.1.77/32", ADDRESS_PATTERN_IPV4, 0xC0A8014D, 0xFFFFFFFF},
      {"10.1.2.3/0", ADDRESS_PATTERN_IPV4, 0, 0},
      {"10.1.2.3/20", ADDRESS_PATTERN_IPV4, 0x0A010000, 0xFFFFF000},
      {"300.1.2.3", ADDRESS_PATTERN_TEXT, 0, 0},
      {"1.2.3.4/33", ADDRESS_PATTERN_TEXT, 0, 0},
      {"1.2.3", ADDRESS_PATTERN_TEXT, 0, 0},
      {"example.com", ADDRESS_PATTERN_TEXT, 0, 0},
  };
  for (const auto &c : cases) {
    address_pattern *p = address_pattern_parse(c.text);
    // Stops the test on null, since the following checks dereference p.
    ASSERT_NE(p, nullptr) << c.text;
    EXPECT_EQ(p->kind, c.kind) << c.text;
    if (c.kind == ADDRESS_PATTERN_IPV4) {
      EXPECT_EQ(p->address, c.address) << c.text;
      EXPECT_EQ(p->mask, c.mask) << c.text;
    } else {
      // The stored text has no terminator, so its length bounds the string.
      EXPECT_EQ(std::string(p->text, p->length), c.text);
    }
    address_pattern_free(p);
  }
  EXPECT_EQ(address_pattern_parse(""), nullptr);
  EXPECT_EQ(address_pattern_parse(nullptr), nullptr);
  address_pattern_free(nullptr);
}

TEST(AddressPattern, Matching) {
  const struct {
    const char *pattern, *candidate;
    bool match;
  } cases[] = {
      {"192.168.1.77", "192.168.1.77", true},
      {"192.168.1.77", "192.168.1.78", false},
      {"192.168.1.77/8", "192.1.2.3", true},
      {"192.168.1.77/8", "193.168.1.77", false},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.2", false},
      {"0.0.0.0/0", "255.1.2.3", true},
      {"0.0.0.0/0", "host.example", false},
      // Text after the fourth number is not read.
      {"1.2.3.4", "1.2.3.4x", true},
      {"192.168.1.77", "192.168.1.77.example", true},
      {"example.com", "example.com", true},
      {"example.com", "WWW.Example.COM", true},
      {"example.com", "user@EXAMPLE.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"www.example.com", "example.com", false},
      {"John@example.com", "John@EXAMPLE.COM", true},
      {"John@example.com", "john@example.com", false},
      {"John@example.com", "x.John@example.com", true},
      {"John@example.com", "xJohn@example.com", false},
      {"300.1.2.3", "300.1.2.3", true},
      {"", "anything", true},
      {"example.com", "", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(matches(c.pattern, c.candidate), c.match) << c.pattern << " ~ " << c.candidate;
}

TEST(AddressPattern, Pairs) {
  const struct {
    const char *pattern, *candidate;
    bool match;
  } cases[] = {
      {"10.0.0.0/8|example.com", "10.1.2.3|www.example.com", true},
      {"10.0.0.0/8|example.com", "11.1.2.3|www.example.com", false},
      {"10.0.0.0/8|example.com", "10.1.2.3|example.org", false},
      {"10.0.0.0/8", "10.1.2.3|anything", true},
      {"10.0.0.0/8|", "10.1.2.3", true},
      {"|example.com", "host|a.example.com", true},
      {"a|b|c", "a|b|c", true},  // the second is "b|c"
      {"a|b", "a", false},
  };
  for (const auto &c : cases) {
    address_pattern_pair *pattern = address_pattern_pair_parse(c.pattern);
    address_pattern_pair *candidate = address_pattern_pair_parse(c.candidate);
    EXPECT_EQ(address_pattern_pair_match(pattern, candidate), c.match)
        << c.pattern << " ~ " << c.candidate;
    // Freeing a pair also frees both of its halves.
    address_pattern_pair_free(pattern);
    address_pattern_pair_free(candidate);
  }
  address_pattern_pair_free(nullptr);
}

}  // namespace
