// The process helpers' small utilities: texts for child programs, path
// removal, account lookups.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/freed_copies_testutil.h"
#include "platform/proc/account_lookup.h"
#include "platform/proc/event_capture_testutil.h"
#include "platform/proc/proxy_env.h"
#include "platform/proc/remove_path.h"

namespace {

std::string take(buffer *b) {
  if (!b) return "<null>";
  std::string s(BufferData(b) ? BufferData(b) : "", BufferLength(b));
  BufferFree(b);
  return s;
}

TEST(ChildTexts, PercentEncodingAndProxyVariable) {
  struct Case {
    const char *address, *user, *password;
    unsigned port;
    const char *want;
  };
  const Case proxy[] = {
      {"http://proxy.example", "bob", "p@ss:w/rd", 3128,
       "http_proxy=http://bob:p%40ss%3Aw%2Frd@proxy.example:3128"},
      {"proxy.example", "bob", "secret", 80, "http_proxy=http://bob:secret@proxy.example:80"},
      // Only the exact lower-case prefix is dropped; the rest is host text.
      {"HTTP://proxy", "u", "p", 1, "http_proxy=http://u:p@HTTP%3A%2F%2Fproxy:1"},
      // A user name cannot move the host.
      {"proxy", "eve@evil.example/", "p", 8, "http_proxy=http://eve%40evil.example%2F:p@proxy:8"},
      {"", "u", "p", 1, "<null>"},
      {nullptr, "u", "p", 1, "<null>"},
  };
  for (const Case &c : proxy)
    EXPECT_EQ(take(proxy_env_string(c.address, c.user, c.password, c.port)), c.want)
        << (c.address ? c.address : "NULL");

  const struct {
    const char *in, *want;
  } encode[] = {
      {"a b", "a%20b"},
      {"/", "%2F"},
      {"\xC3\xA9", "%C3%A9"},
      {"!'()*-._", "!'()*-._"},
      {"AZaz09", "AZaz09"},
      {"~%:@", "%7E%25%3A%40"},
      {"", ""},
  };
  for (const auto &c : encode) EXPECT_EQ(take(url_percent_encode(c.in)), c.want) << c.in;
}

#ifdef FREED_COPIES_WATCHABLE
TEST(ChildTexts, ProxyVariableLeavesNoCopyOfThePasswordBehind) {
  const std::string password = "ProxyPasswordLongerThanAnyFirstBlock0123456789";
  // Longer than the storage a buffer starts with.
  const std::string host(4000, 'h');
  freed_copies::Watch watch(password);
  ASSERT_TRUE(watch.Installed());
  buffer *variable = proxy_env_string(host.c_str(), "user", password.c_str(), 3128);
  ASSERT_NE(memmem(BufferData(variable), BufferLength(variable), password.data(), password.size()),
            nullptr);
  // As its users do: wiped, then freed.
  explicit_bzero(BufferData(variable), BufferLength(variable));
  BufferFree(variable);
  EXPECT_EQ(watch.Copies(), 0);
}
#endif

class TempTree : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/remove_path_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  void Write(const std::string &rel) {
    FILE *f = fopen((root + "/" + rel).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("data", f);
    fclose(f);
  }
  bool Exists(const std::string &rel) {
    struct stat st;
    return lstat((root + "/" + rel).c_str(), &st) == 0;
  }
  std::string root;
};

TEST_F(TempTree, RemovesLinksButNeverWhatTheyPointTo) {
  ASSERT_EQ(mkdir((root + "/outside").c_str(), 0700), 0);
  Write("outside/keep-dir-file");
  Write("keep-file");
  ASSERT_EQ(mkdir((root + "/tree").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/tree/sub").c_str(), 0700), 0);
  Write("tree/sub/f");
  ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/tree/sub/to-dir").c_str()), 0);
  ASSERT_EQ(symlink((root + "/keep-file").c_str(), (root + "/tree/to-file").c_str()), 0);

  EXPECT_EQ(remove_path((root + "/tree").c_str(), 1), 0);
  EXPECT_FALSE(Exists("tree"));
  EXPECT_TRUE(Exists("outside/keep-dir-file"));
  EXPECT_TRUE(Exists("keep-file"));

  // A link named at the top is removed itself, even with recursion.
  ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/top-link").c_str()), 0);
  EXPECT_EQ(remove_path((root + "/top-link").c_str(), 1), 0);
  EXPECT_FALSE(Exists("top-link"));
  EXPECT_TRUE(Exists("outside/keep-dir-file"));
}

TEST_F(TempTree, FilesDirectoriesAndFailures) {
  Write("file");
  EXPECT_EQ(remove_path((root + "/file").c_str(), 1), 0);
  EXPECT_FALSE(Exists("file"));

  ASSERT_EQ(mkdir((root + "/dir").c_str(), 0700), 0);
  Write("dir/f");
  EXPECT_EQ(remove_path((root + "/dir").c_str(), 0), -1);  // unlink of a directory
  EXPECT_TRUE(Exists("dir/f"));
  EXPECT_EQ(remove_path((root + "/missing").c_str(), 1), -1);
  EXPECT_EQ(remove_path(nullptr, 1), 0);

  // A tree deeper than any path buffer.
  std::string deep = root + "/deep";
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  const std::string name(200, 'd');
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
    ASSERT_EQ(chdir(name.c_str()), 0);
  }
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(remove_path(deep.c_str(), 1), 0);
  EXPECT_FALSE(Exists("deep"));

  if (geteuid() != 0) {
    ASSERT_EQ(mkdir((root + "/closed").c_str(), 0700), 0);
    Write("closed/f");
    ASSERT_EQ(chmod((root + "/closed").c_str(), 0), 0);
    EXPECT_EQ(remove_path((root + "/closed").c_str(), 1), -1);
    chmod((root + "/closed").c_str(), 0700);
  }
}

TEST(AccountLookup, KnownAndUnknownNames) {
  EventCapture events;
  int not_found = -1;
  EXPECT_EQ(user_uid_by_name("root", &not_found), 0u);
  EXPECT_EQ(not_found, 0);
  EXPECT_EQ(group_gid_by_name("root", &not_found), 0u);
  EXPECT_EQ(not_found, 0);

  EXPECT_EQ(static_cast<int>(user_uid_by_name("trov-nobody-here", &not_found)), -1);
  EXPECT_EQ(not_found, 1);
  EXPECT_EQ(static_cast<int>(group_gid_by_name("trov-nobody-here", &not_found)), -1);
  EXPECT_EQ(not_found, 1);
  EXPECT_EQ(events.Count(0x15100105), 1u);
  EXPECT_EQ(events.Count(0x15100116), 1u);
}

TEST(AccountLookup, ListsOfNamesInTheirOrderWithoutEvents) {
  EventCapture events;
  // More missing names than are looked up alone, a known one among them
  // twice and at the end.
  std::vector<std::string> names{"root", "trov-nobody-here"};
  for (size_t i = 0; i < 2 * kAccountsLookedUpAlone; ++i)
    names.push_back("trov-gone-" + std::to_string(i));
  names.push_back("root");
  const std::vector<long> users = user_uids_by_names(names);
  const std::vector<long> groups = group_gids_by_names(names);
  ASSERT_EQ(users.size(), names.size());
  ASSERT_EQ(groups.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const long known = names[i] == "root" ? 0 : -1;
    EXPECT_EQ(users[i], known) << names[i];
    EXPECT_EQ(groups[i], known) << names[i];
  }
  EXPECT_TRUE(user_uids_by_names({}).empty());
  EXPECT_TRUE(events.Ids().empty());
}

}  // namespace
