// The per-thread quarantine owner: what each thread reads back, that
// threads keep apart, and that setting twice without unsetting ends the
// process.
#include "daemon/quarantine/quarantine_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Takes one thread's owner through set, read and unset, then checks that a second thread neither
// sees nor disturbs it, and that a second set without an unset ends the process. Each case must
// begin and end without an owner, because the record outlives the loop body and one left over
// would end the test process at the next set.
TEST(QuarantineOwner, SetReadUnset) {
  struct Case {
    int privileged;
    const char *user, *uuid;
    u8 want_privileged;
    const char *want_uuid;
  };
  const Case cases[] = {
      {1, "alice", "4d1e3c2b-0000-4000-8000-000000000001", 1,
       "4d1e3c2b-0000-4000-8000-000000000001"},
      {0, "bob", nullptr, 0, kNoMachineUuid},
      {0x102, nullptr, nullptr, 2, kNoMachineUuid},  // the low 8 bits count
  };
  for (const Case &c : cases) {
    // Not null at the start, so the check below proves that a read without an owner writes null.
    const char *uuid = "untouched";
    EXPECT_EQ(GetTsdQuarUuid(&uuid), 0);
    EXPECT_EQ(uuid, nullptr);
    SetTsdQuarUser(c.privileged, c.user, c.uuid);
    ASSERT_NE(quarantine_owner(), nullptr);
    EXPECT_EQ(quarantine_owner()->privileged, c.want_privileged);
    if (c.user) {
      EXPECT_STREQ(quarantine_owner()->user, c.user);
      EXPECT_NE(quarantine_owner()->user, c.user);  // a copy
    } else {
      EXPECT_EQ(quarantine_owner()->user, nullptr);
    }
    EXPECT_EQ(GetTsdQuarUuid(&uuid), 1);
    EXPECT_STREQ(uuid, c.want_uuid);
    UnsetTsdQuarUser();
    EXPECT_EQ(quarantine_owner(), nullptr);
    UnsetTsdQuarUser();
  }
}

TEST(QuarantineOwner, EachThreadHasItsOwn) {
  SetTsdQuarUser(0, "main", "uuid-main");
  std::string seen_before, seen_after;
  // The main thread's owner stays set while the worker sets its own; a record shared by both would
  // show up in seen_before.
  std::thread other([&] {
    const char *uuid = nullptr;
    seen_before = GetTsdQuarUuid(&uuid) ? uuid : "(none)";
    SetTsdQuarUser(1, "worker", "uuid-worker");
    GetTsdQuarUuid(&uuid);
    seen_after = uuid;
    UnsetTsdQuarUser();
  });
  other.join();
  EXPECT_EQ(seen_before, "(none)");
  EXPECT_EQ(seen_after, "uuid-worker");
  const char *uuid = nullptr;
  EXPECT_EQ(GetTsdQuarUuid(&uuid), 1);
  EXPECT_STREQ(uuid, "uuid-main");
  UnsetTsdQuarUser();
}

TEST(QuarantineOwnerDeathTest, SettingTwiceEndsTheProcess) {
  EXPECT_DEATH(
      {
        SetTsdQuarUser(0, "a", nullptr);
        SetTsdQuarUser(0, "b", nullptr);
      },
      "");
}

}  // namespace
