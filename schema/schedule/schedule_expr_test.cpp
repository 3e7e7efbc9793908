// Schedule expressions against the masks they must give.
#include "schema/schedule/schedule_expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "*" for the all-values flag, else the set values in order.
std::string describe(const ScheduleField &field) {
  // The parser copies no bits for a plain star, so without this test such a field would read as an
  // empty list.
  if (field.all) return "*";
  std::string out;
  // Walks all 2504 bits of the array, so a stray bit above 2500 would show up in the text too.
  for (int v = 0; v < SCHEDULE_SET_BYTES * 8; ++v)
    if (field.set[v / 8] & (1u << (v % 8))) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// Runs to 2500 whatever the field, because the parser marks a stepped star from the field's lowest
// value up to SCHEDULE_VALUE_LIMIT, not up to the field's highest value. For days, steps(1, 7) is
// 1, 8, 15 and so on up to 2500.
std::string steps(int from, int step) {
  std::string out;
  for (int v = from; v <= 2500; v += step) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// The long digit runs pin down the cut after 31 digits: forty zeros and a 5 read as 0, while
// thirty zeros and 12345 keep just the 1. Duplicates and unordered items come out once and sorted,
// since they only set bits.
TEST(ScheduleExpr, ValidExpressionsGiveTheirMasks) {
  const struct {
    std::string expr;
    std::vector<std::string> fields;
  } cases[] = {
      {"0 3 * * * *", {"0", "3", "*", "*", "*", "*"}},
      {"*/15 * * * * *", {steps(0, 15), "*", "*", "*", "*", "*"}},
      {"1,5-7 * * * * *", {"1,5,6,7", "*", "*", "*", "*", "*"}},
      {"0-59/20 0-23/12 1-31/30 1-12/11 2000-2003 0-7/7",
       {"0,20,40", "0,12", "1,31", "1,12", "2000,2001,2002,2003", "0,7"}},
      {"59 23 31 12 2500 7", {"59", "23", "31", "12", "2500", "7"}},
      {"0 0 1 1 1970 0", {"0", "0", "1", "1", "1970", "0"}},
      {"5,5,1-3 * * * * *", {"1,2,3,5", "*", "*", "*", "*", "*"}},
      {"3-3/4 * * * * *", {"3", "*", "*", "*", "*", "*"}},
      {"* * * * * *   ", {"*", "*", "*", "*", "*", "*"}},
      {"*\t*  \n * * * *\n", {"*", "*", "*", "*", "*", "*"}},
      {"* * */7 * * *", {"*", "*", steps(1, 7), "*", "*", "*"}},
      {std::string(40, '0') + "5 * * * * *", {"0", "*", "*", "*", "*", "*"}},
      {std::string(30, '0') + "12345 * * * * *", {"1", "*", "*", "*", "*", "*"}},
  };
  for (const auto &c : cases) {
    // Must start zeroed: the parser writes either the flag or the bits of a field and leaves the
    // other part as it was.
    ScheduleMask mask{};
    // A refusal ends the whole test here, as the fields of a refused expression are not worth
    // comparing.
    ASSERT_EQ(schedule_expr_parse(c.expr.c_str(), &mask), 0) << c.expr;
    for (int i = 0; i < SCHEDULE_FIELDS; ++i)
      EXPECT_EQ(describe(mask.fields[i]), c.fields[i]) << c.expr << " field " << i;
  }
}

// A step is scanned as a number of its own field, so the minute field refuses 60 as out of bounds,
// while 0 passes the bounds and is refused when the range is marked.
TEST(ScheduleExpr, InvalidExpressionsAreRefused) {
  for (const char *expr : {
           "",
           " * * * * * *",   // white space before the first field
           "* * * * *",      // five fields
           "* * * * * * *",  // seven
           "* * * * * * x",
           "5/2 * * * * *",  // a step after a single number
           "* * * * */2 *",  // the step lies below the year's bounds
           "60 * * * * *",
           "* 24 * * * *",
           "* * 0 * * *",
           "* * 32 * * *",
           "* * * 0 * *",
           "* * * 13 * *",
           "* * * * 1969 *",
           "* * * * 2501 *",
           "* * * * * 8",
           "*, * * * * *",  // a star directly followed by a comma
           "** * * * * *",
           "7-5 * * * * *",  // a range that runs backwards
           "1-5/0 * * * * *",
           "1-5/60 * * * * *",
           "1- * * * * *",
           "1, * * * * *",
           ",1 * * * * *",
           "1,,2 * * * * *",
           "-1 * * * * *",
           "1-2-3 * * * * *",
           "*/ * * * * *",
           "*/x * * * * *",
           "1a * * * * *",
           "* * * * * *x",
           "4294967296 * * * * *",  // no minute 0 from the low 32 bits
           "4294967297 * * * * *",
           "99999999999999999999 * * * * *",
       }) {
    // A fresh mask for each text, because fields parsed before the faulty one have already been
    // written.
    ScheduleMask mask{};
    EXPECT_EQ(schedule_expr_parse(expr, &mask), 1) << expr;
  }
}

}  // namespace
