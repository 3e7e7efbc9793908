// Local accounts read from a password file of the test's own, bind-mounted
// over /etc/passwd inside the root sandbox's mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "daemon/auth/local_accounts.h"

namespace {

// Runs the account listing against a password file of known content. The suite's set-up writes
// that file and an nsswitch.conf to a temporary directory and bind-mounts both over those in /etc,
// once for all tests; the tear-down unmounts them before removing the directory. The tests list
// accounts by flags and compare either a map of "uid:category" texts or one whole record with the
// file's lines.
class LocalUsers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/local_users_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_TRUE(std::filesystem::create_directory(dir + "/home-ann"));
    ASSERT_TRUE(std::filesystem::create_directory(dir + "/home-bob"));
    const std::string passwd =
        "root:x:0:0:root:/root:/bin/bash\n"
        "ann:x:1000:1000::" + dir + "/home-ann:/bin/bash\n"
        "svc:x:998:998::/nonexistent:/usr/sbin/nologin\n"
        "old:x:997:997::/:/bin/false\n"
        "gone:x:1001:1001::" + dir + "/no-such-home:/bin/sh\n"
        "bob:x:1002:1002::" + dir + "/home-bob:/bin/sh\n"
        "ann:x:2000:2000::/tmp:/bin/sh\n";  // the same name again
    write(dir + "/passwd", passwd);
    // Lookups limited to files keep accounts of other name services out of the exact comparisons.
    write(dir + "/nsswitch.conf", "passwd: files\ngroup: files\n");
    ASSERT_EQ(mount((dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount((dir + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
                    nullptr),
              0);
  }
  static void TearDownTestSuite() {
    umount("/etc/nsswitch.conf");
    umount("/etc/passwd");
    std::filesystem::remove_all(dir);
  }
  static void write(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }

  // name -> "uid:category"
  static std::map<std::string, std::string> listed(u32 flags) {
    std::map<std::string, std::string> out;
    btree *users = list_local_users(flags);
    // A failed listing gets an entry of its own, so it cannot pass for the empty map expected with
    // flags 0.
    if (!users) return {{"<null>", ""}};
    for (btree_node *n = BtreeFirst(users); n; n = BtreeNext(n)) {
      const auto *u = static_cast<const local_user *>(BtreeNodeData(n));
      out[u->name] = std::to_string(u->uid) + ":" + std::to_string(u->category);
    }
    BtreeFree(users);
    return out;
  }

  static inline std::string dir;
};

// The category is the bit that admitted the account, in decimal: "gone" has no home directory and
// gets 32, which is 0x20. With 0x20 alone ann and bob get it too, as their homes count only when
// the ordinary flag is set. The bits of 0x80303 outside the known kinds select nothing.
TEST_F(LocalUsers, EachKindByItsFlag) {
  using Map = std::map<std::string, std::string>;
  const struct {
    u32 flags;
    Map want;
  } rows[] = {
      {0x80303, {{"root", "0:2"}, {"ann", "1000:1"}, {"bob", "1002:1"}}},
      {0x04, {{"svc", "998:4"}, {"old", "997:4"}}},
      {0x21, {{"ann", "1000:1"}, {"bob", "1002:1"}, {"gone", "1001:32"}}},
      {0x20, {{"ann", "1000:32"}, {"bob", "1002:32"}, {"gone", "1001:32"}}},
      {0x02, {{"root", "0:2"}}},
      {0x00, {}},
  };
  for (const auto &r : rows) EXPECT_EQ(listed(r.flags), r.want) << std::hex << r.flags;
}

TEST_F(LocalUsers, RecordHoldsTheEntry) {
  btree *users = list_local_users(0x01);
  ASSERT_NE(users, nullptr);
  // Only the name is filled in, as the comparison reads nothing else.
  local_user key{};
  snprintf(key.name, sizeof key.name, "ann");
  const auto *ann = static_cast<const local_user *>(
      BtreeFind(users, &key, [](const void *a, const void *b) {
        return strcmp(static_cast<const local_user *>(a)->name,
                      static_cast<const local_user *>(b)->name);
      }));
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(ann->gid, 1000u);  // the first entry of the name
  EXPECT_EQ(std::string(ann->home), dir + "/home-ann");
  EXPECT_STREQ(ann->shell, "/bin/bash");
  BtreeFree(users);
}

}  // namespace
