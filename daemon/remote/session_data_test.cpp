// CSessionData's texts and login states, and the handle table's slots.
#include "daemon/remote/session_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/remote/data_session.h"
#include "daemon/remote/handle_table.h"
#include "daemon/remote/session_test_util.h"

using session_test::TestContext;

namespace {

// Runs Describe over a table of field combinations, setting the fields directly so that no login
// is needed. Role 7 stands for a role Describe does not know: a server user then gets an empty
// name, while a kind of none leaves the label empty as well.
TEST(SessionData, DescribeFollowsKindRoleAndAlias) {
  struct Case {
    u8 kind;
    int role;
    const char *alias;
    bool nameOnly;
    const char *text;
  } cases[] = {
      {SESSION_USER_WINDOWS, SESSION_ROLE_READ_ONLY, "", false, "<Windows/Domain> user [joe as Read-Only]"},
      {SESSION_USER_WINDOWS, SESSION_ROLE_ADMINISTRATOR, "", false,
       "<Windows/Domain> user [joe as Administrator]"},
      {SESSION_USER_WINDOWS, SESSION_ROLE_OWN_NAME, "", false, "<Windows/Domain> user [joe]"},
      {SESSION_USER_WINDOWS, SESSION_ROLE_READ_ONLY, "", true, "joe"},
      {SESSION_USER_SERVER, SESSION_ROLE_ADMINISTRATOR, "", false, "<Zal Server> user [Administrator]"},
      {SESSION_USER_SERVER, SESSION_ROLE_READ_ONLY, "", false, "<Zal Server> user [Read-Only]"},
      {SESSION_USER_SERVER, SESSION_ROLE_OWN_NAME, "", false, "<Zal Server> user [joe]"},
      {SESSION_USER_SERVER, 7, "", false, "<Zal Server> user []"},
      {SESSION_USER_SERVER, SESSION_ROLE_ADMINISTRATOR, "", true, "Administrator"},
      {SESSION_USER_SERVER, SESSION_ROLE_READ_ONLY, "ops", false, "<Zal Server> user [Read-Only as ops]"},
      {SESSION_USER_NONE, SESSION_ROLE_READ_ONLY, "", false, "<> user []"},
  };
  for (const Case &c : cases) {
    // A fresh object per row keeps an alias or role from leaking into the next row.
    CSessionData data;
    data.SetUserName("joe");
    data.userKind = c.kind;
    data.role = c.role;
    strcpy(data.alias, c.alias);
    char out[64];
    data.Describe(out, sizeof out, c.nameOnly);
    EXPECT_STREQ(out, c.text);
  }
  CSessionData data;
  data.userKind = SESSION_USER_SERVER;
  data.role = SESSION_ROLE_ADMINISTRATOR;
  // Eight bytes hold seven characters and the terminator, so the text stops after "<Zal Se".
  char cut[8];
  data.Describe(cut, sizeof cut, false);
  EXPECT_STREQ(cut, "<Zal Se");
}

// Walks one object through the login states in order; later checks depend on the name, role and
// state left by earlier ones.
TEST(SessionData, ChangeStateTable) {
  TestContext data;
  data.accounts = {{"joe", "pw", SESSION_ROLE_READ_ONLY, {5, 6}}};
  strcpy(data.alias, "old");
  // Asking for state 1 from state 0 is refused, yet the name is stored.
  EXPECT_FALSE(data.ChangeState("joe", 0, 1));
  EXPECT_STREQ(data.userName, "joe");
  EXPECT_EQ(data.loginState, 0);
  // The account's id {5, 6} must arrive in accessId in the same order, and the old alias must go.
  EXPECT_TRUE(data.ChangeState("joe", 0, 2));
  EXPECT_EQ(data.role, SESSION_ROLE_READ_ONLY);
  EXPECT_EQ(data.accessId[0], 5u);
  EXPECT_EQ(data.accessId[1], 6u);
  EXPECT_EQ(data.userKind, SESSION_USER_SERVER);
  EXPECT_STREQ(data.alias, "");
  EXPECT_EQ(data.loggedIn, 1);
  // State 2 refuses both a repeated login and a jump to 5, so loginState stays 2.
  EXPECT_FALSE(data.ChangeState("joe", 0, 2));
  EXPECT_FALSE(data.ChangeState("joe", 0, 5));
  EXPECT_EQ(data.loginState, 2);

  // State 1 is set by hand. "x" is no account, but the move from 1 to 2 does no lookup and leaves
  // the name "joe".
  data.loginState = 1;
  EXPECT_FALSE(data.ChangeState("x", 0, 4));
  EXPECT_EQ(data.loginState, 1);
  EXPECT_TRUE(data.ChangeState("x", 0, 2));
  EXPECT_STREQ(data.userName, "joe");
  // From state 3 even a return to 0 succeeds.
  data.loginState = 3;
  EXPECT_TRUE(data.ChangeState("x", 0, 0));
  EXPECT_EQ(data.loginState, 0);

  // An unknown account, and the base class, get no role and stay out.
  TestContext other;
  EXPECT_FALSE(other.ChangeState("nobody", 0, 2));
  EXPECT_EQ(other.loginState, 0);
  CSessionData base;
  EXPECT_FALSE(base.ChangeState("anyone", 0, 2));
  EXPECT_EQ(base.role, SESSION_ROLE_NONE);
  EXPECT_EQ(base.loginState, 0);
}

// Fills every field with a nonzero value, so that whatever CopyFrom or Clear leaves out shows up
// as a difference.
TEST(SessionData, ClearCopyAndPasswords) {
  CSessionData data;
  data.ownerId = 9;
  strcpy(data.alias, "ops");
  data.SetUserName("joe");
  data.SetPassword("secret");
  data.SetAccess(SESSION_ROLE_OWN_NAME, 1, 2);
  data.userKind = SESSION_USER_WINDOWS;
  data.loginState = 2;

  CSessionData copy;
  copy.CopyFrom(data);
  EXPECT_STREQ(copy.userName, "joe");
  EXPECT_STREQ(copy.alias, "ops");
  EXPECT_EQ(copy.role, SESSION_ROLE_OWN_NAME);
  EXPECT_EQ(copy.userKind, SESSION_USER_WINDOWS);
  // Password, login state and owner must still have the values the constructor gave them.
  EXPECT_STREQ(copy.GetPassword(), "");
  EXPECT_EQ(copy.loginState, 0);
  EXPECT_EQ(copy.ownerId, 0u);

  data.Clear();
  EXPECT_STREQ(data.userName, "");
  EXPECT_EQ(data.loginState, 0);
  EXPECT_EQ(data.role, SESSION_ROLE_NONE);
  EXPECT_EQ(data.ownerId, 9u);
  EXPECT_STREQ(data.alias, "ops");
  // Checks the whole buffer, since a string comparison would stop at the first zero and miss
  // leftover bytes.
  for (char c : data.password) EXPECT_EQ(c, 0);

  data.SetPasswordWide(L"wide-pass");
  EXPECT_STREQ(data.GetPassword(), "wide-pass");
  data.SetUserName(nullptr);
  EXPECT_STREQ(data.userName, "");
}

int releases;
// The comma expression counts the call and then returns 1, which Remove passes on as success;
// FailRelease's 0 makes Remove report failure.
int CountRelease(void *) { return ++releases, 1; }
int FailRelease(void *) { return 0; }

// Handles start at 1, so 0 can mean that nothing was added or found. The table starts with 4 slots
// and may grow to 6.
TEST(SessionHandleTable, GrowsToItsMaximumAndReusesHandles) {
  SessionHandleTable table(true);
  int objects[8];
  EXPECT_EQ(table.Add(&objects[0], CountRelease, 1), 0u);  // no slots yet
  ASSERT_TRUE(table.Init(4, 6, true));
  for (u32 i = 0; i < 4; i++) EXPECT_EQ(table.Add(&objects[i], CountRelease, 1), i + 1);
  // The fifth entry forces growth, which ends at the maximum of 6.
  EXPECT_EQ(table.Add(&objects[4], CountRelease, 1), 5u);
  EXPECT_EQ(table.Capacity(), 6);
  // Owner 2 holds this one entry, so the later lookups and RemoveAll(1) can show that owners are
  // kept apart.
  EXPECT_EQ(table.Add(&objects[5], CountRelease, 2), 6u);
  EXPECT_EQ(table.Add(&objects[6], CountRelease, 1), 0u);
  EXPECT_EQ(table.Add(nullptr, CountRelease, 1), 0u);

  releases = 0;
  EXPECT_TRUE(table.Remove(3, 1));
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(table.Remove(3, 1));  // already empty
  // The emptied slot 3 is used again, although the table was full before the removal.
  EXPECT_EQ(table.Add(&objects[7], CountRelease, 1), 3u);
  EXPECT_EQ(table.Lookup(3, 1), &objects[7]);
  EXPECT_EQ(table.Lookup(3, 2), nullptr);  // another connection's
  EXPECT_EQ(table.Lookup(6, 2), &objects[5]);
  EXPECT_EQ(table.Lookup(0, 1), nullptr);
  EXPECT_EQ(table.Lookup(7, 1), nullptr);
  EXPECT_FALSE(table.Remove(6, 1));

  EXPECT_TRUE(table.RemoveAll(1));
  EXPECT_EQ(table.Count(), 1);
  EXPECT_EQ(table.Lookup(1, 1), nullptr);
  EXPECT_EQ(table.Lookup(6, 2), &objects[5]);
  table.Destroy();
  // One release came from Remove, five from RemoveAll(1) for handles 1 to 5, and the last from
  // Destroy for handle 6: 1 + 5 + 1 = 7.
  EXPECT_EQ(releases, 7);
  EXPECT_EQ(table.Capacity(), 0);
}

TEST(SessionHandleTable, OwnersReleaseAndDestroy) {
  SessionHandleTable table(true);
  EXPECT_FALSE(table.Init(0, 4, true));
  ASSERT_TRUE(table.Init(2, 1, false));
  int object;
  EXPECT_EQ(table.Add(&object, CountRelease, 0), 0u);  // owners are checked
  u32 failing = table.Add(&object, FailRelease, 3);
  // A failing release makes Remove return false, but the entry is gone all the same, as the count
  // of 0 shows.
  EXPECT_FALSE(table.Remove(failing, 3));
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.Capacity(), 2);  // the maximum is at least the capacity
  table.Add(&object, FailRelease, 3);
  EXPECT_FALSE(table.RemoveAll(3));

  // Without owner checks any owner, 0 included, sees every entry; objects
  // still held are freed or deleted with the table.
  SessionHandleTable open(false);
  ASSERT_TRUE(open.Init(1, 8, true));
  // FreeObject suits memory from malloc and DeleteObject an object from new; swapping them would
  // mismatch allocation and release.
  u32 plain = open.Add(malloc(16), SessionHandleTable::FreeObject, 0);
  u32 session = open.Add(new CMemoryBuffSession(static_cast<u8 *>(malloc(4)), 4, false),
                         SessionHandleTable::DeleteObject, 5);
  EXPECT_NE(open.Lookup(plain, 9), nullptr);
  EXPECT_NE(open.Lookup(session, 0), nullptr);
  EXPECT_EQ(SessionHandleTable::DeleteObject(nullptr), 0);

  u32 a = SessionHandleTable::NewOwnerId(), b = SessionHandleTable::NewOwnerId();
  // Owner 0 is refused by a table that checks owners, so a new id must not be 0.
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
}

}  // namespace
