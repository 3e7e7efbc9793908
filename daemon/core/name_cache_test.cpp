// User and group names through the system databases and the cache.
#include "daemon/core/name_cache.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts how often the system is asked.
class CountingUsers : public PWName {
 public:
  std::atomic<int> lookups{0};

 protected:
  char *Lookup(u32 uid) override {
    ++lookups;
    return PWName::Lookup(uid);
  }
};

// An id no account has: the highest one not in the database.
u32 unknown_uid() {
  for (u32 uid = 4242;; ++uid)
    if (!getpwuid(uid)) return uid;
}

TEST(NameCache, ResolvesThroughTheSystemDatabases) {
  PWName users;
  GRName groups;
  EXPECT_STREQ(name_get(&users, 0), "root");
  EXPECT_STREQ(name_get(&groups, 0), "root");
  const passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_STREQ(name_get(&users, nobody->pw_uid), "nobody");
  EXPECT_STREQ(name_get_text(&users, "0abc"), "root");
  EXPECT_STREQ(name_get_text(&users, "abc"), "root");  // no digits reads as 0
  EXPECT_EQ(name_get_text(&users, nullptr), nullptr);
}

TEST(NameCache, UnknownIdIsItsNumberAndAskedOnce) {
  CountingUsers users;
  const u32 uid = unknown_uid();
  const char *first = name_get(&users, uid);
  EXPECT_EQ(std::string(first), std::to_string(uid));
  EXPECT_EQ(name_get(&users, uid), first);
  EXPECT_STREQ(name_get_text(&users, std::to_string(uid).c_str()), first);
  EXPECT_EQ(users.lookups.load(), 1);
  EXPECT_EQ(users.CachedCount(), 1u);
}

TEST(NameCache, ConcurrentFirstLookupsLeaveOneEntry) {
  CountingUsers users;
  std::vector<std::thread> threads;
  std::vector<const char *> names(16);
  std::atomic<bool> go{false};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      names[i] = name_get(&users, 0);
    });
  go = true;
  for (auto &t : threads) t.join();
  for (const char *name : names) EXPECT_EQ(name, names[0]);
  EXPECT_STREQ(names[0], "root");
  EXPECT_EQ(users.CachedCount(), 1u);
  EXPECT_GE(users.lookups.load(), 1);
}

}  // namespace
