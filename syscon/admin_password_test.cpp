// The administrator password: stored as a salted "$6$" hash, checked by
// hash, and a value set from outside checked as text.
#include "syscon/admin_password.h"

#include <gtest/gtest.h>

namespace {

// Runs the password functions against real libcrypt hashes: a round trip with near misses, stored
// values in other forms, and the length limit. Hashes are not compared with fixed strings, since
// the salt changes with each call; only the prefix and the outcome of a match are checked.
TEST(AdminPassword, HashesWithAFreshSaltAndChecksByHash) {
  const std::string first = admin_password_hash("s3cret pass");
  const std::string second = admin_password_hash("s3cret pass");
  ASSERT_EQ(first.rfind("$6$", 0), 0u);
  EXPECT_NE(first, second) << "a fresh salt each time";
  EXPECT_EQ(first.find("s3cret"), std::string::npos);
  const struct {
    const char *typed;
    bool match;
  } cases[] = {{"s3cret pass", true}, {"s3cret pas", false}, {"s3cret pass ", false},
               {"", false},           {"S3cret pass", false}};
  for (const auto &c : cases) {
    EXPECT_EQ(admin_password_matches(c.typed, first), c.match) << c.typed;
    EXPECT_EQ(admin_password_matches(c.typed, second), c.match) << c.typed;
  }
}

// The prefix alone selects hashing: a stored "$6$" does not match the same typed text, because it
// is no usable hash, while "$5$abc" has another prefix and matches as plain text.
TEST(AdminPassword, AValueNotInCryptFormIsComparedAsText) {
  const struct {
    const char *typed;
    const char *stored;
    bool match;
  } cases[] = {
      {"plain", "plain", true},     {"plain", "plai", false},   {"plai", "plain", false},
      {"", "", true},               {"$6$", "$6$", false},      {"x", "$6$broken", false},
      {"$5$abc", "$5$abc", true},   {"Plain", "plain", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(admin_password_matches(c.typed, c.stored), c.match) << c.typed << " / " << c.stored;
}

// 511 bytes pass; 512 and 600 fail. The hash function is called even for passwords that do not
// fit, to show that it returns an empty string by itself.
TEST(AdminPassword, TheLongestPasswordHashesAndOneByteMoreIsRefused) {
  const struct {
    size_t length;
    bool fits;
  } cases[] = {{kPasswordMaxBytes, true}, {kPasswordMaxBytes + 1, false}, {600, false}};
  for (const auto &c : cases) {
    const std::string password(c.length, 'p');
    EXPECT_EQ(password_fits(password.c_str()), c.fits) << c.length;
    const std::string hash = admin_password_hash(password.c_str());
    EXPECT_EQ(!hash.empty(), c.fits) << c.length;
    if (c.fits) {
      EXPECT_TRUE(admin_password_matches(password.c_str(), hash));
    }
  }
}

}  // namespace
