#include "platform/accounts.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "platform/qor_file_testutil.h"

namespace {

constexpr const char *kNewUser = "trovnouser1";

// Recording stand-ins for groupadd and useradd: each call appends its
// arguments to "calls". groupadd answers the option probe ("-r root") with
// probe_status and everything else with groupadd_status.
class AccountTools {
 public:
  AccountTools(int probe_status, int groupadd_status, int useradd_status) {
    // With (9, 1, 0), "groupadd -r root" exits 9 while "groupadd -r trovnouser1" fails the
    // comparison, falls through to the next line and exits 1.
    tool("groupadd", "[ \"$*\" = \"-r root\" ] && exit " + std::to_string(probe_status) +
                         "\nexit " + std::to_string(groupadd_status));
    tool("useradd", "exit " + std::to_string(useradd_status));
  }
  // PATH for the code under test: the stand-ins first.
  std::string path() const { return dir_.path() + ":/usr/bin:/bin"; }
  // Works from the parent too, since the child's tools wrote to a file and not to memory. Without
  // any call the file does not exist and the text is "<missing>".
  std::string calls() const { return file_test::read_file(dir_ / "calls"); }

 private:
  // The echo stands before the tail, so a call is recorded even when the script then exits with a
  // failure. The mode 0755 is what lets the script be found and run through PATH.
  void tool(const std::string &name, const std::string &tail) {
    file_test::write_file(
        dir_ / name,
        "#!/bin/sh\necho \"" + name + " $*\" >> '" + (dir_ / "calls") + "'\n" + tail + "\n", 0755);
  }
  file_test::TempDir dir_;
};

// For EXPECT_EXIT children only, as it never returns. Status 0 means that system_user_ensure came
// back, which sets that case apart from the 64 and 78 the tests expect.
void ensure_with(const AccountTools &tools, const char *name) {
  setenv("PATH", tools.path().c_str(), 1);
  system_user_ensure(name);
  _exit(0);
}

TEST(SystemUser, CreatesGroupAndAccountWithArgumentVectors) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // groupadd answers 9 for a name already in use, so the probe shows that -r was understood and
  // the later calls carry it.
  AccountTools tools(9, 0, 0);
  // The stand-ins create nothing, so the account is still missing afterwards.
  EXPECT_EXIT(ensure_with(tools, kNewUser), testing::ExitedWithCode(78), "0x15100105\ntrovnouser1");
  const std::string calls = tools.calls();
  // Only the start and the end are compared, because the directory of the "false" shell between
  // them is left open. The tail "/false trovnouser1\n" is 7 + 11 + 1 = 19 characters.
  const std::string want_start =
      "groupadd -r root\ngroupadd -r trovnouser1\nuseradd -r -m -g trovnouser1 -s /";
  EXPECT_EQ(calls.substr(0, want_start.size()), want_start) << calls;
  EXPECT_EQ(calls.substr(calls.size() - 19), "/false trovnouser1\n") << calls;
}

TEST(SystemUser, OldToolsGetNoSystemOption) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Status 2 is groupadd's answer to bad usage, so -r has to be missing from both calls that
  // follow the probe.
  AccountTools tools(2, 0, 0);
  EXPECT_EXIT(ensure_with(tools, kNewUser), testing::ExitedWithCode(78), "");
  // 55 characters are the two groupadd lines (17 + 21) and the first 17 of the useradd line, which
  // is enough to see that -m directly follows the tool's name.
  EXPECT_EQ(tools.calls().substr(0, 55),
            "groupadd -r root\ngroupadd trovnouser1\nuseradd -m -g tro");
}

TEST(SystemUser, FailingToolEndsTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AccountTools group_fails(9, 1, 0);
  EXPECT_EXIT(ensure_with(group_fails, kNewUser), testing::ExitedWithCode(64), "");
  // No useradd line: a failed groupadd ends the process before the account is tried. The status is
  // 64 here, against 78 when the tools succeed but the account is still missing.
  EXPECT_EQ(group_fails.calls(), "groupadd -r root\ngroupadd -r trovnouser1\n");
  AccountTools user_fails(9, 0, 4);
  EXPECT_EXIT(ensure_with(user_fails, kNewUser), testing::ExitedWithCode(64), "");
}

// Both fail with the status system_user_ensure would end on.
void make_with(const AccountTools &tools) {
  setenv("PATH", tools.path().c_str(), 1);
  int tool_fails = 0;
  int bad_name = 0;
  // Unlike system_user_ensure, this call returns on failure, with a null pointer and the status in
  // the int. The second call runs only if the first gave null, and both ints start at 0, so a 64
  // must have been stored by the call.
  const bool none = system_user_make(kNewUser, &tool_fails) == nullptr &&
                    system_user_make("Bad", &bad_name) == nullptr;
  _exit(none && tool_fails == 64 && bad_name == 64 ? 0 : 1);
}

TEST(SystemUser, MakeReportsWhatEnsureWouldEndOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AccountTools user_fails(9, 0, 3);
  EXPECT_EXIT(make_with(user_fails), testing::ExitedWithCode(0),
              "0x15100105\ntrovnouser1(.|\n)*0x1510007E\nBad");
}

// The bad names run without root as well and must still yield the name event, so the name has to
// be judged before the caller's privileges.
TEST(SystemUser, RefusesBadNamesAndNonSuperusersWithoutRunningTools) {
  AccountTools tools(9, 0, 0);
  const std::string too_long(33, 'a');
  for (const char *name : {"Bad", "1bad", "a b", "x;id", "a/b", "", too_long.c_str()})
    EXPECT_EXIT(ensure_with(tools, name), testing::ExitedWithCode(64), "0x1510007E") << name;
  // The effective id is dropped inside the child, so the parent stays root. If the drop fails the
  // child exits 1, which keeps a run that is still root from passing.
  if (geteuid() == 0) {
    EXPECT_EXIT(
        {
          if (seteuid(65534) != 0) _exit(1);
          ensure_with(tools, kNewUser);
        },
        testing::ExitedWithCode(64), "0x15100109\ntrovnouser1");
  }
  EXPECT_EQ(tools.calls(), "<missing>");
}

TEST(SystemUser, ExistingAccountIsReturned) {
  AccountTools tools(9, 0, 0);
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // replaced the variable.
  const std::string saved = getenv("PATH");
  setenv("PATH", tools.path().c_str(), 1);
  struct passwd *pw = system_user_ensure("root");
  setenv("PATH", saved.c_str(), 1);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, 0u);
  EXPECT_EQ(tools.calls(), "<missing>");
}

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner &o) const { return uid == o.uid && gid == o.gid; }
};

// Uses lstat, so a link reports its own owner and not its target's. A failed lookup gives -2 for
// both ids, which equals neither kNew nor kRoot and so fails either comparison.
Owner owner_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {uid_t(-2), gid_t(-2)};
  return {st.st_uid, st.st_gid};
}

// Builds a tree with two links leading out of it: tree/file_link to outside/secret and
// tree/sub/dir_link to outside. Anything that follows a link shows up as a changed owner under
// "outside".
class ChownTree : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    mkdir((dir_ / "tree").c_str(), 0755);
    mkdir((dir_ / "tree/sub").c_str(), 0755);
    mkdir((dir_ / "outside").c_str(), 0755);
    file_test::write_file(dir_ / "tree/a", "a");
    file_test::write_file(dir_ / "tree/sub/b", "b");
    file_test::write_file(dir_ / "outside/secret", "s");
    symlink((dir_ / "outside/secret").c_str(), (dir_ / "tree/file_link").c_str());
    symlink((dir_ / "outside").c_str(), (dir_ / "tree/sub/dir_link").c_str());
  }
  std::string at(const std::string &name) const { return dir_ / name; }

  // The two ids differ, so swapped uid and gid arguments would be noticed. chown takes plain
  // numbers, so no such account has to exist.
  const Owner kNew{4242, 4243};
  const Owner kRoot{0, 0};

 private:
  file_test::TempDir dir_;
};

TEST_F(ChownTree, ChangesTheTreeButNeverWhatLinksPointAt) {
  chown_tree(at("tree").c_str(), kNew.uid, kNew.gid);
  for (const char *name :
       {"tree", "tree/a", "tree/sub", "tree/sub/b", "tree/file_link", "tree/sub/dir_link"})
    EXPECT_EQ(owner_of(at(name)), kNew) << name;
  EXPECT_EQ(owner_of(at("outside")), kRoot);
  EXPECT_EQ(owner_of(at("outside/secret")), kRoot);
}

// The link is the starting point here, not something met during the walk; it changes owner itself,
// but the folder behind it is not entered.
TEST_F(ChownTree, LinkGivenAsTheTreeIsNotEntered) {
  chown_tree(at("tree/sub/dir_link").c_str(), kNew.uid, kNew.gid);
  EXPECT_EQ(owner_of(at("tree/sub/dir_link")), kNew);
  EXPECT_EQ(owner_of(at("outside")), kRoot);
  EXPECT_EQ(owner_of(at("outside/secret")), kRoot);
}

TEST_F(ChownTree, SingleFilesListsAndMissingPaths) {
  chown_tree(at("tree/a").c_str(), kNew.uid, kNew.gid);
  EXPECT_EQ(owner_of(at("tree/a")), kNew);
  EXPECT_EQ(owner_of(at("tree")), kRoot);
  chown_tree(at("missing").c_str(), kNew.uid, kNew.gid);
  // The list ends at a null pointer, cast because a bare NULL may be passed as an int in variable
  // arguments. The empty entry ahead of tree/sub/b must be passed over and must not end the list.
  chown_trees(kNew.uid, kNew.gid, "", at("tree/sub/b").c_str(), at("missing").c_str(),
              static_cast<const char *>(nullptr));
  EXPECT_EQ(owner_of(at("tree/sub/b")), kNew);
  EXPECT_EQ(owner_of(at("tree/sub")), kRoot);
}

TEST_F(ChownTree, DirGroupEnsure) {
  dir_group_ensure(at("tree").c_str(), "a", 1, 4243);
  struct stat st;
  ASSERT_EQ(stat(at("tree/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4243u);
  // The mask removes the file type but keeps the set-user-id bit, so 04750 also proves that bit
  // was set along with the group.
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  chmod(at("tree/a").c_str(), 0600);  // group already right: left alone
  dir_group_ensure(at("tree").c_str(), "a", 0, 4243);
  ASSERT_EQ(stat(at("tree/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EXIT(dir_group_ensure(at("tree").c_str(), "missing", 0, 4243), testing::ExitedWithCode(77),
              "0x1510005C");
  // 300 characters exceed the usual 255-byte limit for a file name, and the call must end just as
  // it does for a missing program.
  EXPECT_EXIT(dir_group_ensure(at("tree").c_str(), std::string(300, 'n').c_str(), 0, 4243),
              testing::ExitedWithCode(77), "0x1510005C");
}

// What stands at the program's name other than its own one-name file is
// named in an event and left as it is, whatever it leads to.
TEST_F(ChownTree, DirGroupEnsureChangesNothingButTheProgramItself) {
  // A second hard link gives the secret a link count of 2. A change made through this name would
  // reach the file outside the tree, although no symbolic link is involved.
  ASSERT_EQ(link(at("outside/secret").c_str(), at("tree/second_name").c_str()), 0);
  file_test::write_file(at("tree/users"), "u");
  // Its group is already 4243, the one asked for, yet the event is still expected: a file of
  // another owner must be reported even when its group needs no change.
  ASSERT_EQ(chown(at("tree/users").c_str(), kNew.uid, kNew.gid), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so this name would hang a
  // plain open.
  ASSERT_EQ(mkfifo(at("tree/fifo").c_str(), 0666), 0);
  struct stat secret_before;
  ASSERT_EQ(stat(at("outside/secret").c_str(), &secret_before), 0);
  for (const char *name : {"file_link", "second_name", "users", "fifo", "sub"}) {
    struct stat before, after;
    ASSERT_EQ(lstat(at(std::string("tree/") + name).c_str(), &before), 0);
    // Captured separately for each name, so an event raised for one entry cannot satisfy the check
    // of another.
    testing::internal::CaptureStderr();
    dir_group_ensure(at("tree").c_str(), name, 1, 4243);
    const std::string events = testing::internal::GetCapturedStderr();
    ASSERT_EQ(lstat(at(std::string("tree/") + name).c_str(), &after), 0);
    EXPECT_EQ(std::make_tuple(after.st_uid, after.st_gid, after.st_mode),
              std::make_tuple(before.st_uid, before.st_gid, before.st_mode))
        << name;
    EXPECT_NE(events.find("0x15100059"), std::string::npos) << name << ": " << events;
  }
  struct stat secret_after;
  ASSERT_EQ(stat(at("outside/secret").c_str(), &secret_after), 0);
  EXPECT_EQ(std::make_tuple(secret_after.st_uid, secret_after.st_gid, secret_after.st_mode),
            std::make_tuple(secret_before.st_uid, secret_before.st_gid, secret_before.st_mode));
}

// Runs in a child because a lowered descriptor limit would hamper the rest of the test program.
[[noreturn]] void take_back_with_few_descriptors(const char *path) {
  rlimit few;
  few.rlim_cur = few.rlim_max = 64;
  setrlimit(RLIMIT_NOFILE, &few);
  root_tree_take_back(path, nullptr);
  _exit(0);
}

// A chain of folders far deeper than the descriptors the process may hold,
// all another user's: the take-back walks it to its end.
TEST_F(ChownTree, TakeBackWalksAChainDeeperThanTheDescriptorLimit) {
  // A walk holding one descriptor per level would fail near level 64 of 2000.
  constexpr int kDepth = 2000;
  const std::string top = at("tree/chain");
  ASSERT_EQ(mkdir(top.c_str(), 0777), 0);
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Descends by descriptor, since 2000 times "/d" adds 4000 characters and brings the path close
  // to Linux's limit of 4096. The loop includes level kDepth, so the deepest folder also gets the
  // foreign owner before the break.
  for (int level = 0; level <= kDepth; ++level) {
    ASSERT_EQ(fchown(fd, kNew.uid, kNew.gid), 0);
    // mkdirat's mode is cut by the umask, so the write bits for group and others have to be set
    // explicitly.
    ASSERT_EQ(fchmod(fd, 0777), 0);
    if (level == kDepth) break;
    ASSERT_EQ(mkdirat(fd, "d", 0777), 0);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
  }
  const int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(leaf, 0);
  ASSERT_EQ(fchown(leaf, kNew.uid, kNew.gid), 0);
  ASSERT_EQ(fchmod(leaf, 0666), 0);
  close(leaf);
  close(fd);
  EXPECT_EXIT(take_back_with_few_descriptors(top.c_str()), testing::ExitedWithCode(0), "");
  fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; fd >= 0; ++level) {
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // From 0777 to 0755: the take-back removes write permission for group and others and keeps the
    // rest.
    ASSERT_EQ(std::make_tuple(st.st_uid, st.st_gid, st.st_mode & 07777),
              std::make_tuple(0u, 0u, 0755u))
        << "level " << level;
    // Level kDepth has no further "d"; its only entry is the leaf, which must go from 0666 to
    // 0644.
    const int next = openat(fd, level == kDepth ? "leaf" : "d", O_RDONLY);
    if (level == kDepth) {
      ASSERT_EQ(fstat(next, &st), 0);
      EXPECT_EQ(std::make_tuple(st.st_uid, st.st_mode & 07777), std::make_tuple(0u, 0644u));
      close(next);
      close(fd);
      break;
    }
    close(fd);
    fd = next;
  }
}

// Shared by the fake setters, which are plain functions without state of their own; each case
// clears it first.
std::vector<std::string> g_calls;
int fake_set_uid(uid_t id) {
  g_calls.push_back("uid " + std::to_string(id));
  return 0;
}
int fake_set_gid(gid_t id) {
  g_calls.push_back("gid " + std::to_string(id));
  return 0;
}
int failing_set_uid(uid_t) {
  errno = EPERM;
  return -1;
}

TEST(SwitchIdentity, OrderOfTheSwitches) {
  using calls = std::vector<std::string>;
  // An id of -1 means no switch. Leaving root sets the group first, as {5, 6} gives "gid 6", "uid
  // 5", because an ordinary user may no longer change groups. Returning to root sets uid 0 first
  // to regain that right, and sets it once more at the end.
  const struct {
    uid_t uid;
    gid_t gid;
    calls want;
  } cases[] = {
      {0, gid_t(-1), {"uid 0", "uid 0"}},  {5, 6, {"gid 6", "uid 5"}},
      {0, 6, {"uid 0", "gid 6", "uid 0"}}, {uid_t(-1), gid_t(-1), {}},
      {uid_t(-1), 6, {"gid 6"}},
  };
  for (const auto &c : cases) {
    g_calls.clear();
    switch_identity(c.uid, c.gid, fake_set_uid, fake_set_gid);
    EXPECT_EQ(g_calls, c.want) << c.uid << " " << c.gid;
  }
  EXPECT_EXIT(switch_identity(5, gid_t(-1), failing_set_uid, fake_set_gid),
              testing::ExitedWithCode(77), "0x151000D4\n5\n");
}

// The effective switch leaves the real uid at 0, which is what permits the way back to 0. After
// the full switch the real uid must be 65534 as well.
TEST(SwitchIdentity, RealSwitchesInAChild) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EXIT(
      {
        set_effective_ids(65534, 65534);
        const bool effective = geteuid() == 65534 && getegid() == 65534 && getuid() == 0;
        set_effective_ids(0, 0);
        switch_full_identity(65534, 65534);
        _exit(effective && getuid() == 65534 && geteuid() == 65534 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
