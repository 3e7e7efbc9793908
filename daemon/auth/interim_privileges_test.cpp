// Until the privilege lists are read, nobody but root is privileged.
#include <gtest/gtest.h>

#include "daemon/auth/privileges.h"

namespace {

TEST(InterimPrivileges, OnlyRootIsPrivileged) {
  EXPECT_EQ(privileges_check_user(0, 0), PRIV_USER);
  EXPECT_EQ(privileges_check_user(0, 1), PRIV_USER);
  EXPECT_EQ(privileges_check_user(1000, 0), PRIV_NONE);
  EXPECT_EQ(privileges_check_user(1000, 1), PRIV_NONE_GROUPS);
  EXPECT_EQ(privileges_flag(), -1);
}

}  // namespace
