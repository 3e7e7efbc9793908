// The store's lock and file when something else stands at their names.
#include "modules/confeng/settings_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include "platform/qor_file_testutil.h"

namespace {

constexpr uid_t kOtherUser = 65534;

// What another user's file is, apart from its link count, which drops
// where its second name was replaced.
std::tuple<ino_t, uid_t, mode_t> identity(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_uid, st.st_mode};
}

class SettingsStoreFiles : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    file_test::write_file(other_, "someone's own", 0644);
    ASSERT_EQ(chown(other_.c_str(), kOtherUser, kOtherUser), 0);
  }

  // Sets one value through a store of the folder -> whether it was stored.
  bool write_one() {
    SettingsStore store(dir_.path());
    std::vector<std::string> changed;
    return store.Open() == 0 &&
           store.Update(
               [](json_t *tree, std::vector<std::string> *paths) {
                 json_object_set_new(tree, "marker", json_integer(7));
                 paths->push_back("marker");
               },
               &changed);
  }

  file_test::TempDir dir_, elsewhere_;
  const std::string other_ = elsewhere_ / "someone";
  const std::string lock_ = dir_ / "confeng.json.lock";
  const std::string file_ = dir_ / "confeng.json";
};

// Whatever stands at the lock's name, a write neither waits on it nor
// touches what it leads to, and leaves a lock file of the store's own.
TEST_F(SettingsStoreFiles, ALockNameSomeoneElseHoldsIsReplacedNeverWaitedOn) {
  const struct {
    const char *kind;
    int (*plant)(const char *target, const char *name);
  } planted[] = {{"second name", link}, {"link", symlink}};
  for (const auto &row : planted) {
    SCOPED_TRACE(row.kind);
    unlink(lock_.c_str());
    ASSERT_EQ(row.plant(other_.c_str(), lock_.c_str()), 0);
    // The other user holds the lock on its file for the whole write.
    const int held = open(other_.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const auto before = identity(other_);
    EXPECT_TRUE(write_one());
    close(held);
    EXPECT_EQ(identity(other_), before);
    EXPECT_EQ(file_test::read_file(other_), "someone's own");
    struct stat st;
    ASSERT_EQ(lstat(lock_.c_str(), &st), 0);
    EXPECT_EQ(std::make_tuple(S_ISREG(st.st_mode), st.st_uid, st.st_nlink, st.st_mode & 0777),
              std::make_tuple(true, 0u, nlink_t{1}, 0600u));
  }
}

// A settings file with a second name, or of another user, is not read: its
// content never becomes the store's.
TEST_F(SettingsStoreFiles, AFileWithASecondNameOrAnotherOwnerIsNotRead) {
  file_test::write_file(other_, "{\"marker\": 1}", 0644);
  for (const char *kind : {"second name", "other owner"}) {
    SCOPED_TRACE(kind);
    unlink(file_.c_str());
    if (std::string(kind) == "second name") {
      ASSERT_EQ(link(other_.c_str(), file_.c_str()), 0);
    } else {
      file_test::write_file(file_, "{\"marker\": 1}", 0600);
      ASSERT_EQ(chown(file_.c_str(), kOtherUser, kOtherUser), 0);
    }
    const auto before = identity(file_);
    SettingsStore store(dir_.path());
    EXPECT_EQ(store.Open(), 6002u);
    EXPECT_EQ(identity(file_), before);
  }
  unlink(file_.c_str());
  EXPECT_TRUE(write_one());
  EXPECT_EQ(std::get<1>(identity(file_)), 0u);
}

}  // namespace
