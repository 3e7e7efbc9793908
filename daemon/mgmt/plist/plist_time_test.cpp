/*
 * Checks the date conversions in both directions and the base64 coder against fixed pairs of input
 * and expected result. The date cases hang on one reference second, from which the zone and
 * midnight expectations are worked out. The tests share no changing state and can run in any
 * order.
 */
#include "daemon/mgmt/plist/plist_time.h"

#include <gtest/gtest.h>

#include "daemon/mgmt/plist/plist_base64.h"

namespace {

// 2001-12-17T09:30:47Z
constexpr int64_t kRef = 1008581447;
// Subtracts 34247 seconds, which leaves 1008547200, exactly 11673 days of 86400.
constexpr int64_t kRefMidnight = kRef - (9 * 3600 + 30 * 60 + 47);

// An expected 0 stands both for the epoch itself and for a refused text, so the second after the
// epoch is tested as well. Hour 24 yields the start of the same day, not of the next.
TEST(Iso8601, GrammarCases) {
  const struct {
    const char *text;
    int64_t expected;
  } cases[] = {
      {"2001-12-17T09:30:47Z", kRef},
      {"20011217T093047Z", kRef},
      {"2001-12-17T09:30:47+01:00", kRef - 3600},
      {"2001-12-17T09:30:47+0100", kRef - 3600},
      {"2001-12-17T09:30:47+01", kRef - 3600},
      {"2001-12-17T09:30:47-01:00", kRef + 3600},
      {"2001-12-17T09:30:47+01:30", kRef - 5400},
      {"2001-12-17T0930Z", kRefMidnight + 9 * 3600 + 30 * 60},
      {"2001-12-17T09:30Z", kRefMidnight + 9 * 3600 + 30 * 60},
      {"2001-12-17T24:00:00Z", kRefMidnight},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01Z", 1},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2000-03-01T00:00:00Z", 951782400 + 86400},
      // Years before 1970 add no days of their own.
      {"1900-03-01T00:00:00Z", 59 * 86400},
      {"2100-01-01T00:00:00Z", 4102444800},
      {"9999-12-31T23:59:59Z", 253402300799},
      // Texts that do not convert.
      {"", 0},
      {"2001-12-17T09:30:47Zx", 0},
      {"2001-12-17", 0},
      {"2001-12-17T09:30:47", 0},
      {"2001-12-17T", 0},
      {"2001/12/17T09:30:47Z", 0},
      {" 2001-12-17T09:30:47Z", 0},
      {"2001-13-17T09:30:47Z", 0},
      {"2001-00-17T09:30:47Z", 0},
      {"2001-99-17T09:30:47Z", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(iso8601_to_time(c.text), c.expected) << c.text;
}

TEST(Iso8601, LeapYears) {
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2001));
}

TEST(PlistDateText, FormatsUtcAndClampsNegatives) {
  EXPECT_EQ(plist_date_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(plist_date_text(-1), "1970-01-01T00:00:00Z");
  EXPECT_EQ(plist_date_text(kRef), "2001-12-17T09:30:47Z");
  EXPECT_EQ(plist_date_text(4102444800), "2100-01-01T00:00:00Z");
  // The last second of year 9999, the latest that a four-digit year can hold, has to survive the
  // round trip.
  EXPECT_EQ(iso8601_to_time(plist_date_text(253402300799)), 253402300799);
}

TEST(Base64, DecoderSkipsForeignCharactersAndStopsAtPadding) {
  EXPECT_EQ(base64_decode_string("aGVsbG8gd29ybGQ="), "hello world");
  EXPECT_EQ(base64_decode_string(" aGVs\n\tbG8g d29y\r\nbGQ= "), "hello world");
  EXPECT_EQ(base64_decode_string("aGk=aGVsbG8="), "hi");
  EXPECT_EQ(base64_decode_string("aGk"), "hi");
  // One character carries six bits, too few for a byte, so nothing comes out.
  EXPECT_EQ(base64_decode_string("a"), "");
  EXPECT_EQ(base64_decode_string("="), "");
  EXPECT_EQ(base64_decode_string("!!**"), "");
}

TEST(Base64, EncoderRoundTripsEveryShortLength) {
  EXPECT_EQ(base64_encode_string(""), "");
  EXPECT_EQ(base64_encode_string("a"), "YQ==");
  EXPECT_EQ(base64_encode_string("ab"), "YWI=");
  EXPECT_EQ(base64_encode_string("abc"), "YWJj");
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    std::string encoded = base64_encode_string(bytes);
    // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8, padding
    // included.
    EXPECT_EQ(encoded.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(base64_decode_string(encoded), bytes);
    // The values run 200, 237, then 274 cut to 18, so high and low bytes both occur.
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
}

}  // namespace
