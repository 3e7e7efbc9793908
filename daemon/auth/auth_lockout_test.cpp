// The lock-out over a clock the test moves.
#include "daemon/auth/auth_lockout.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;

TEST(AuthLockout, ThreeFailuresLockOnePeerForOneName) {
  AuthLockout lockout(seconds(30));
  const auto t0 = AuthLockout::Clock::time_point{} + seconds(1000);
  for (int i = 0; i < 2; ++i) lockout.Failed(1000, "root", t0);
  EXPECT_FALSE(lockout.Locked(1000, "root", t0));
  lockout.Failed(1000, "root", t0);
  EXPECT_TRUE(lockout.Locked(1000, "root", t0));
  EXPECT_TRUE(lockout.Locked(1000, "root", t0 + seconds(29)));
  // Another peer, another name: not affected.
  EXPECT_FALSE(lockout.Locked(1001, "root", t0));
  EXPECT_FALSE(lockout.Locked(1000, "admin", t0));
  // Failures while locked do not stretch the period.
  lockout.Failed(1000, "root", t0 + seconds(20));
  EXPECT_FALSE(lockout.Locked(1000, "root", t0 + seconds(30)));
  // After the period a fresh count starts.
  lockout.Failed(1000, "root", t0 + seconds(31));
  EXPECT_FALSE(lockout.Locked(1000, "root", t0 + seconds(31)));
}

TEST(AuthLockout, SuccessClearsTheCount) {
  AuthLockout lockout(seconds(30));
  const auto t0 = AuthLockout::Clock::time_point{} + seconds(5);
  lockout.Failed(7, "ann", t0);
  lockout.Failed(7, "ann", t0);
  lockout.Succeeded(7, "ann");
  lockout.Failed(7, "ann", t0);
  lockout.Failed(7, "ann", t0);
  EXPECT_FALSE(lockout.Locked(7, "ann", t0));
}

TEST(AuthLockout, ManyNamesStayBounded) {
  AuthLockout lockout(seconds(30));
  const auto t0 = AuthLockout::Clock::time_point{} + seconds(5);
  for (int i = 0; i < 5000; ++i) lockout.Failed(9, "user" + std::to_string(i), t0);
  EXPECT_LE(lockout.Size(), 1026u);
  // A running lock-out survives the pruning.
  for (int i = 0; i < 3; ++i) lockout.Failed(9, "target", t0);
  for (int i = 0; i < 5000; ++i) lockout.Failed(9, "more" + std::to_string(i), t0);
  EXPECT_TRUE(lockout.Locked(9, "target", t0));
}

}  // namespace
