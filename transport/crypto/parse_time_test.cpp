/*
 * Checks the date-time parser on two levels: through the ASN.1 time accessors and by direct calls
 * with chosen patterns. The first two tests are tables whose rows go through check, which builds
 * an element, picks the accessor by tag, and compares success and seconds. The last test covers
 * refusals that depend on the pattern or on null pointers, and the zone shift without a fraction.
 */
#include "transport/crypto/parse_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/crypto/asn1.h"

namespace {

// seconds counts only when ok is true; refused rows carry 0 as a filler.
struct Case {
  const char *content;
  bool ok;
  u64 seconds;
};

void check(u8 tag, const Case &c) {
  ASN1 element(tag, reinterpret_cast<const u8 *>(c.content), static_cast<long>(strlen(c.content)));
  u64 out = 0;
  bool ok = tag == ASN1_TAG_UTC_TIME ? element.GetUtcTime(&out) : element.GetGeneralizedTime(&out);
  EXPECT_EQ(ok, c.ok) << c.content;
  // Compares the value only when success was both expected and reported, so a wrong outcome is not
  // reported a second time as a wrong value.
  if (ok && c.ok) {
    EXPECT_EQ(out, c.seconds) << c.content;
  }
}

TEST(Asn1Time, GeneralizedTime) {
  // The rows sit on both sides of each limit: the start of 1970, the end of year 3000, month
  // lengths and nine fraction digits. Accepted fractions leave the seconds unchanged.
  const Case cases[] = {
      {"20240101120000Z", true, 1704110400},
      {"20240229120000Z", true, 1709208000},  // leap year
      {"20230229120000Z", false, 0},
      {"21000229120000Z", false, 0},  // 2100 is no leap year
      {"20000229120000Z", true, 951825600},
      {"30001231235959Z", true, 32535215999},
      {"30010101000000Z", false, 0},
      {"19691231235959Z", false, 0},
      {"20241301000000Z", false, 0},
      {"20240431000000Z", false, 0},
      {"20240101240000Z", false, 0},
      {"20240101120000.5Z", true, 1704110400},
      {"20240101120000,999Z", true, 1704110400},
      {"20240101120000.1000Z", false, 0},
      {"20240101120000.000000001Z", true, 1704110400},
      {"20240101120000.0000000001Z", false, 0},  // more than nine fraction digits
      {"20240101120000.Z", true, 1704110400},
      {"20240101120000", false, 0},  // zone missing
      {"2024010112000Z", false, 0},
      {"20240101120000X", false, 0},
      {"", false, 0},
  };
  for (const Case &c : cases) check(ASN1_TAG_GENERALIZED_TIME, c);
}

TEST(Asn1Time, UtcTime) {
  // The zone rows are one hour either side of 1704110400: "+0100" gives 3600 less and "-0100" 3600
  // more. Rows without seconds and with a four-digit year are accepted as well.
  const Case cases[] = {
      {"490101000000Z", true, 2493072000},
      {"510101000000Z", false, 0},  // 1951
      {"2401011200Z", true, 1704110400},
      {"240101120000+0100", true, 1704106800},
      {"240101120000-0100", true, 1704114000},
      {"240101120000+0130", false, 0},
      {"240101120000+2500", false, 0},
      {"20240101120000Z", true, 1704110400},
      {"240101120000", false, 0},  // 12 characters
      {"24010112000Z", false, 0},
  };
  for (const Case &c : cases) check(ASN1_TAG_UTC_TIME, c);
}

TEST(ParseTime, PatternRules) {
  // One parser serves all the calls, so the successful one also shows that earlier failures leave
  // nothing behind.
  CParseTime<char, ASN1TimeTrait<char>> parser;
  const char *text = "2024-01-01";
  EXPECT_FALSE(parser.Parse(text, strlen(text), "yyyy-MM-dd", 10));  // '-' is no field letter
  EXPECT_FALSE(parser.Parse("2024012024", 10, "yyyyMMyyyy", 10));  // year twice
  EXPECT_FALSE(parser.Parse(nullptr, 0, "yyyy", 4));
  EXPECT_FALSE(parser.Parse("2024", 4, nullptr, 0));
  // Hour and zone without a fraction: "+01" shifts by one hour.
  ASSERT_TRUE(parser.Parse("202401011200+01", 15, "yyyyMMddHHmmZ", 13));
  EXPECT_EQ(parser.GetResult(), 1704106800);
  // A field wider than any value fits is refused, not overflowed.
  const std::string digits(40, '9');
  EXPECT_FALSE(parser.Parse(digits.c_str(), digits.size(), std::string(40, 'y').c_str(), 40));
  EXPECT_EQ(parser.m_leapDays[1], 29);
  EXPECT_EQ(parser.m_commonDays[1], 28);
}

}  // namespace
