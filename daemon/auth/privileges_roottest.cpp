// The privilege check as one table over the settings, the accounts and the
// groups of password and group files of the test's own, bind-mounted over
// /etc inside the root sandbox's mount namespace; the settings come from
// the in-memory configuration engine.
#include "daemon/auth/privileges.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/auth/config_observers.h"
#include "daemon/config/ce_observer.h"
#include "daemon/config/testing/fake_engine.h"
#include "ipc/config_rpc.h"
#include "platform/proc/event_capture_testutil.h"

namespace {

// Checks the states, the flag, the events and the listener calls that come from the privileges
// observer. The suite setup puts the account files in place once; SetUp then gives every test
// fresh empty lists and a zeroed counter. Tests that need the observer attach it themselves and
// push new settings with fake_engine::Set, and TearDown releases it again. The group lookups are
// also tested directly, without an observer.
constexpr char kPath[] = "daemon.settings.security.privileges";
// Missing from the passwd file below, yet usable in a users list as the number "4242".
constexpr uid_t kNoAccount = 4242;

int listener_calls = 0;
void count_change() { ++listener_calls; }

class Privileges : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/privileges_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The group of bob, 1500, appears only here as his primary one; the group file lists no member
    // for it. That separates primary membership from the member lists that put ann and carl in
    // staff.
    write("passwd",
          "root:x:0:0:root:/root:/bin/bash\n"
          "ann:x:1000:1000::/tmp:/bin/sh\n"
          "bob:x:1001:1500::/tmp:/bin/sh\n"
          "carl:x:1002:1002::/tmp:/bin/sh\n");
    write("group",
          "root:x:0:\n"
          "staff:x:50:ann,carl\n"
          "ann:x:1000:\n"
          "ops:x:1500:\n"
          "carl:x:1002:\n");
    // Limits the lookups to the two files, so no other account source of the machine can add
    // names.
    write("nsswitch.conf", "passwd: files\ngroup: files\n");
    // The files must be written before this point, as a bind mount needs an existing source.
    for (const char *name : {"passwd", "group", "nsswitch.conf"})
      ASSERT_EQ(mount((dir + "/" + name).c_str(), (std::string("/etc/") + name).c_str(), nullptr,
                      MS_BIND, nullptr),
                0)
          << name;
  }
  static void TearDownTestSuite() {
    // The mounts are undone in reverse order, before the folder holding their sources is deleted.
    for (const char *name : {"/etc/nsswitch.conf", "/etc/group", "/etc/passwd"}) umount(name);
    std::filesystem::remove_all(dir);
  }
  static void write(const char *name, const char *text) {
    FILE *f = fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
  }

  void SetUp() override {
    fake_engine::Reset(json_loads(
        R"({"daemon": {"settings": {"security": {"privileges": {"users": [], "groups": []}}}}})",
        0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    // Zeroed before a test attaches the observer, because the first snapshot already counts as a
    // call.
    listener_calls = 0;
    privileges_set_change_listener(count_change);
  }
  void TearDown() override {
    // The observer is released while the RPC side still exists.
    ce_privileges_release();
    privileges_set_change_listener(nullptr);
    rpc_api_destroy();
  }

  static inline std::string dir;
};

// Attach is deliberately not called here, so even root gets PRIV_NONE, and asking for the groups
// does not change that.
TEST_F(Privileges, NobodyIsPrivilegedWithoutTheObserver) {
  EXPECT_EQ(privileges_check_user(0, 0), PRIV_NONE);
  EXPECT_EQ(privileges_check_user(0, 1), PRIV_NONE);
  EXPECT_EQ(privileges_flag(), -1);
}

TEST_F(Privileges, StatesOverSettingsAccountsAndGroups) {
  struct Check {
    uid_t uid;
    int check_groups;
    int want;
  };
  struct Row {
    const char *settings;
    int flag;
    std::vector<Check> checks;
  };
  // The wanted numbers are the PRIV_ values: 1 for root or a listed user, 2 for groups consulted
  // in vain, 3 for a listed group. "0x3e8" is 1000 and "01752" is octal for 1002, hence ann and
  // carl. In the mixed list "4294967295" is the all-ones id and 7 is not text; both lower the
  // flag, while "ann" next to them still counts.
  const Row rows[] = {
      // An empty list means root only, with or without the groups.
      {R"({"users": [], "groups": []})", 1,
       {{0, 0, 1}, {0, 1, 1}, {1000, 0, 0}, {1000, 1, 2}, {kNoAccount, 1, 2}}},
      {R"({})", 1, {{0, 0, 1}, {1000, 0, 0}, {1000, 1, 2}}},
      // Users by name and by number, a number without an account included.
      {R"({"users": ["ann", "1001", "4242"]})", 1,
       {{1000, 0, 1}, {1001, 0, 1}, {kNoAccount, 0, 1}, {1002, 1, 2}, {0, 0, 1}}},
      {R"({"users": ["0x3e8", "01752"]})", 1, {{1000, 0, 1}, {1002, 0, 1}, {1001, 0, 0}}},
      // Names that are neither accounts nor whole numbers lower the flag.
      {R"({"users": ["nosuch"]})", 0, {{0, 0, 1}, {1000, 0, 0}, {1000, 1, 2}}},
      {R"({"users": ["ann", "-1", "12x", "", 7, "4294967295"]})", 0,
       {{1000, 0, 1}, {static_cast<uid_t>(-1), 0, 0}, {12, 0, 0}}},
      {R"({"groups": ["nogroup"]})", 0, {{1000, 1, 2}}},
      // Groups only with group checking; a primary group counts too.
      {R"({"users": [], "groups": ["staff"]})", 1,
       {{1000, 0, 0}, {1000, 1, 3}, {1002, 1, 3}, {1001, 1, 2}, {kNoAccount, 1, 2}}},
      {R"({"groups": ["1500"]})", 1, {{1001, 1, 3}, {1001, 0, 0}, {1000, 1, 2}}},
      {R"({"users": ["bob"], "groups": ["staff", "ops"]})", 1,
       {{1001, 0, 1}, {1001, 1, 1}, {1000, 0, 0}, {1000, 1, 3}, {0, 1, 1}}},
  };
  ce_privileges_attach();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.settings);
    // The checks below rely on the new snapshot being in force when Set returns.
    fake_engine::Set(kPath, row.settings);
    EXPECT_EQ(privileges_flag(), row.flag);
    for (const Check &c : row.checks)
      EXPECT_EQ(privileges_check_user(c.uid, c.check_groups), c.want)
          << "uid " << c.uid << " check_groups " << c.check_groups;
  }
}

// However long a list, its names of no account come in one event.
TEST_F(Privileges, NamesOfNoAccountAreReportedInOneEventPerList) {
  // The 5000 unknown names stand between valid ones, so the checks on ann, bob and 4242 show that
  // resolving goes on past failures. The event's text has room for gone0 to gone25 in 196 bytes
  // and counts the other 4974.
  std::string users = R"({"users": ["ann")";
  for (int i = 0; i < 5000; ++i) users += ", \"gone" + std::to_string(i) + "\"";
  users += R"(, "bob", "4242", "ann"], "groups": ["nogroup", "staff", "nogroup2"]})";
  ce_privileges_attach();
  EventCapture events;
  fake_engine::Set(kPath, users.c_str());
  EXPECT_EQ(privileges_flag(), 0);
  for (uid_t uid : {1000u, 1001u, kNoAccount}) EXPECT_EQ(privileges_check_user(uid, 0), PRIV_USER);
  // The user is carl, a member of staff, which sits between two unknown groups.
  EXPECT_EQ(privileges_check_user(1002, 1), PRIV_THROUGH_GROUP);
  EXPECT_EQ(events.Count(0x15100105), 1u);
  EXPECT_EQ(events.Count(0x15100116), 1u);
}

TEST_F(Privileges, GroupSetsOfAccounts) {
  EXPECT_EQ(user_group_set(1000), (std::set<gid_t>{50, 1000}));
  // Only the primary group of bob is found, as no member list names him.
  EXPECT_EQ(user_group_set(1001), (std::set<gid_t>{1500}));
  EXPECT_TRUE(user_group_set(kNoAccount).empty());
  const std::vector<gid_t> staff{50};
  EXPECT_EQ(group_member_check(1000, nullptr), -1);
  EXPECT_EQ(group_member_check(1000, &staff), 1);
  EXPECT_EQ(group_member_check(1001, &staff), 0);
  // A user without an account has an empty group set, which gives 0 and not the -1 kept for a
  // missing list.
  EXPECT_EQ(group_member_check(kNoAccount, &staff), 0);
}

TEST_F(Privileges, EverySnapshotReachesTheListener) {
  ce_privileges_attach();
  EXPECT_EQ(listener_calls, 1);
  fake_engine::Set(kPath, R"({"users": ["ann"]})");
  EXPECT_EQ(listener_calls, 2);
  // Reload builds a snapshot from unchanged settings, and the listener is still called.
  EXPECT_EQ(ce_privileges_observer()->Reload(), 0);
  EXPECT_EQ(listener_calls, 3);
}

}  // namespace
