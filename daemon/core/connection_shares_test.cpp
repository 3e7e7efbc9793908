/*
 * Checks the limits per user and for all users together, then the pace of refusal reports, with
 * made-up uids and times passed in, so no test has to wait.
 */
#include "daemon/core/connection_shares.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectionShares, EachUserAndAllUsersTogetherKeepToTheirShare) {
  ConnectionShares shares(64);  // 32 for users that do not administer
  for (u32 i = 0; i < ConnectionShares::kPerUser; ++i) ASSERT_TRUE(shares.Take(1000, false));
  EXPECT_FALSE(shares.Take(1000, false));
  EXPECT_TRUE(shares.Take(1000, true)) << "administering clients are not counted";
  for (u32 i = 0; i < ConnectionShares::kPerUser; ++i) ASSERT_TRUE(shares.Take(1001, false));
  EXPECT_EQ(shares.Shared(), 32u);
  EXPECT_FALSE(shares.Take(1002, false)) << "the users' half is full";

  // The freed slot goes to 1002, which fills the half again, so 1000 is refused with only 15 of
  // its 16 held.
  shares.Give(1000);
  EXPECT_TRUE(shares.Take(1002, false));
  EXPECT_FALSE(shares.Take(1000, false));
  shares.Give(1002);
  shares.Give(1002);  // one it does not hold changes nothing
  EXPECT_EQ(shares.Shared(), 31u);
}

TEST(ConnectionShares, ARefusedUserIsReportedOnceAMinute) {
  ConnectionShares shares(192);
  const timespec start{1000, 0};
  // A report is forgotten once more than 60 s old: user 8, reported at +1, is still quiet at +61
  // and reported at +62. Refusals in between do not restart the interval.
  const struct {
    uid_t uid;
    time_t at;
    bool reported;
  } steps[] = {{7, 0, true}, {7, 1, false}, {8, 1, true}, {7, 59, false}, {7, 61, true},
               {8, 61, false}, {8, 62, true}};
  for (const auto &step : steps) {
    EXPECT_EQ(shares.ReportNow(step.uid, timespec{start.tv_sec + step.at, 0}), step.reported)
        << "uid " << step.uid << " at +" << step.at << " s";
  }
}

}  // namespace
