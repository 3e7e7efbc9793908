// The store's lock and file when something else stands at their names, and
// what an open makes of a damaged file and of the leftovers of cut writes.
#include "modules/confeng/settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "modules/confeng/settings_defaults.h"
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

// Sets "marker" to value through store -> whether it was stored.
bool set_marker(SettingsStore *store, int value) {
  std::vector<std::string> changed;
  return store->Update(
      [value](json_t *tree, std::vector<std::string> *paths) {
        json_object_set_new(tree, "marker", json_integer(value));
        paths->push_back("marker");
      },
      &changed);
}

// The store's "marker", or -1 without one.
int marker(SettingsStore *store) {
  int value = -1;
  store->Read([&](json_t *tree) {
    json_t *found = json_object_get(tree, "marker");
    if (json_is_integer(found)) value = static_cast<int>(json_integer_value(found));
  });
  return value;
}

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  DIR *listing = opendir(dir.c_str());
  while (const dirent *e = listing ? readdir(listing) : nullptr) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  if (listing) closedir(listing);
  return names;
}

class SettingsStoreLoad : public testing::Test {
 protected:
  // A store that records its reports.
  std::unique_ptr<SettingsStore> store() {
    return std::make_unique<SettingsStore>(
        dir_.path(), [this](const std::string &text) { reports_.push_back(text); });
  }

  // The name of the one damaged file (of prefix) kept aside, or "".
  std::string aside(const char *prefix = kSettingsDamagedPrefix) const {
    std::string found;
    for (const std::string &name : names_in(dir_.path())) {
      if (name.rfind(prefix, 0) == 0) {
        if (!found.empty()) return "<more than one>";
        found = name;
      }
    }
    return found;
  }

  file_test::TempDir dir_{"/dev/shm"};
  const std::string file_ = dir_ / kSettingsFileName;
  const std::string generation_ = dir_ / kSettingsGenerationName;
  std::vector<std::string> reports_;
};

// A file that no longer reads is kept aside, byte for byte and readable only
// by the store's user, and the store goes on from the last good generation
// when there is one, else from the defaults; either way it reports the
// damaged file, where it was kept and what it went on from, and the file is
// whole again for the next process.
TEST_F(SettingsStoreLoad, ADamagedFileIsKeptAsideAndTheStoreGoesOnFromTheLastGoodOne) {
  std::string good;
  {
    auto first = store();
    ASSERT_EQ(first->Open(), 0u);
    ASSERT_TRUE(set_marker(first.get(), 41));
    good = file_test::read_file(file_);
  }
  json_t *defaults = settings_defaults();
  enum Generation { kGood, kNone, kCut };
  const struct {
    const char *damage;
    std::string content;
    Generation generation;
  } rows[] = {
      {"emptied", "", kGood},
      {"cut in half", good.substr(0, good.size() / 2), kGood},
      {"not JSON", "daemon = on\n", kGood},
      {"not an object", "[1, 2]", kGood},
      {"a member twice", "{\"a\": 1, \"a\": 2}", kGood},
      {"emptied, no generation", "", kNone},
      {"cut, the generation cut too", good.substr(0, 10), kCut},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.damage);
    for (const std::string &name : names_in(dir_.path())) unlink((dir_ / name).c_str());
    reports_.clear();
    file_test::write_file(file_, row.content, 0644);
    if (row.generation == kGood) file_test::write_file(generation_, good, 0600);
    if (row.generation == kCut) file_test::write_file(generation_, good.substr(0, 30), 0600);
    const bool from_generation = row.generation == kGood;

    auto opened = store();
    ASSERT_EQ(opened->Open(), 0u);

    const std::string kept = aside();
    ASSERT_EQ(kept.size(), strlen(kSettingsDamagedPrefix) + 6) << kept;
    EXPECT_EQ(file_test::read_file(dir_ / kept), row.content);
    struct stat st;
    ASSERT_EQ(stat((dir_ / kept).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (from_generation) {
      EXPECT_EQ(marker(opened.get()), 41);
    } else {
      opened->Read([&](json_t *tree) { EXPECT_TRUE(json_equal(tree, defaults)); });
    }
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].find(file_), std::string::npos) << reports_[0];
    EXPECT_NE(reports_[0].find(dir_ / kept), std::string::npos) << reports_[0];
    EXPECT_NE(reports_[0].find(generation_), std::string::npos) << reports_[0];
    EXPECT_EQ(reports_[0].find("defaults") == std::string::npos, from_generation) << reports_[0];
    // A cut generation is the only copy of what it held: kept aside too.
    const std::string generation_kept = aside(kSettingsGenerationDamagedPrefix);
    if (row.generation == kCut) {
      EXPECT_EQ(file_test::read_file(dir_ / generation_kept), good.substr(0, 30));
      EXPECT_NE(reports_[0].find(dir_ / generation_kept), std::string::npos) << reports_[0];
    } else {
      EXPECT_EQ(generation_kept, "");
    }

    // The next process reads a whole file and has nothing to report.
    std::vector<std::string> later;
    SettingsStore next(dir_.path(), [&](const std::string &text) { later.push_back(text); });
    ASSERT_EQ(next.Open(), 0u);
    EXPECT_EQ(marker(&next), from_generation ? 41 : -1);
    EXPECT_TRUE(later.empty());
    EXPECT_EQ(aside(), kept);
  }
  json_decref(defaults);
}

// A generation that no longer reads beside a whole file is kept aside with
// one report before the start that runs on the file replaces it.
TEST_F(SettingsStoreLoad, ACutGenerationBesideAWholeFileIsKeptAsideBeforeItIsReplaced) {
  {
    auto first = store();
    ASSERT_EQ(first->Open(), 0u);
    ASSERT_TRUE(set_marker(first.get(), 7));
  }
  const std::string whole = file_test::read_file(generation_);
  const std::string cut = whole.substr(0, whole.size() - 16);
  file_test::write_file(generation_, cut, 0600);
  auto opened = store();
  ASSERT_EQ(opened->Open(), 0u);
  EXPECT_EQ(marker(opened.get()), 7);
  const std::string kept = aside(kSettingsGenerationDamagedPrefix);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(file_test::read_file(dir_ / kept), cut);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find(dir_ / kept), std::string::npos) << reports_[0];
  EXPECT_TRUE(opened->TakeGeneration());
  EXPECT_EQ(file_test::read_file(generation_), whole);
  EXPECT_EQ(file_test::read_file(dir_ / kept), cut);
}

// The last good generation follows writes and the starts that ran on a
// file, never a read: an open of a file edited by hand leaves it as it was.
TEST_F(SettingsStoreLoad, TheLastGoodGenerationFollowsWritesAndStartsThatRan) {
  {
    auto first = store();
    ASSERT_EQ(first->Open(), 0u);
    EXPECT_FALSE(file_test::exists(generation_)) << "a first start has run on nothing yet";
    ASSERT_TRUE(set_marker(first.get(), 1));
  }
  struct stat st;
  ASSERT_EQ(stat(generation_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string written = file_test::read_file(file_);
  EXPECT_EQ(file_test::read_file(generation_), written);

  // Edited by hand into a file the check takes: read, not yet kept.
  std::string edited = written;
  const size_t at = edited.find("\"marker\": 1");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 12, "\"marker\": 2");
  file_test::write_file(file_, edited, 0600);
  auto started = store();
  ASSERT_EQ(started->Open(), 0u);
  EXPECT_EQ(marker(started.get()), 2);
  EXPECT_EQ(file_test::read_file(generation_), written);
  // Once the start has run on it, the edit is the generation.
  EXPECT_TRUE(SettingsStore(dir_.path()).TakeGeneration());
  EXPECT_EQ(file_test::read_file(generation_), edited);
  file_test::write_file(file_, "", 0600);
  auto recovered = store();
  ASSERT_EQ(recovered->Open(), 0u);
  EXPECT_EQ(marker(recovered.get()), 2);
  EXPECT_EQ(reports_.size(), 1u);
}

// A file written since the last start ran (by hand) that the check refuses
// is damaged: kept aside, the store goes on from the generation, which no
// later start takes it into. A missing file beside a generation goes on
// from it too; neither is ever replaced by the defaults.
TEST_F(SettingsStoreLoad, ARefusedOrMissingFileGoesOnFromTheGenerationKeptAsItWas) {
  {
    auto first = store();
    ASSERT_EQ(first->Open(), 0u);
    ASSERT_TRUE(set_marker(first.get(), 5));
  }
  const std::string good = file_test::read_file(generation_);
  const struct {
    const char *what;
    bool missing;
  } rows[] = {{"the restricted user set to root by hand", false}, {"the file removed", true}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    reports_.clear();
    for (const std::string &name : names_in(dir_.path()))
      if (name.rfind(kSettingsDamagedPrefix, 0) == 0) unlink((dir_ / name).c_str());
    if (row.missing) {
      unlink(file_.c_str());
    } else {
      json_t *tree = json_loads(good.c_str(), 0, nullptr);
      json_t *general = json_object_get(
          json_object_get(json_object_get(tree, "daemon"), "settings"), "general");
      ASSERT_TRUE(json_is_object(general));
      json_object_set_new(general, "restricted_user", json_string("root"));
      char *edited = json_dumps(tree, JSON_INDENT(1));
      json_decref(tree);
      file_test::write_file(file_, edited, 0600);
      free(edited);
      EXPECT_FALSE(SettingsStore(dir_.path()).TakeGeneration()) << "a refused file is no generation";
    }
    auto opened = store();
    ASSERT_EQ(opened->Open(), 0u);
    EXPECT_EQ(marker(opened.get()), 5);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].find(row.missing ? "is missing" : "settings check refuses"),
              std::string::npos) << reports_[0];
    EXPECT_NE(reports_[0].find("last good generation " + generation_), std::string::npos);
    EXPECT_EQ(aside().empty(), row.missing);
    EXPECT_EQ(file_test::read_file(generation_), good);
    // The file reads again, and the next process has nothing to report.
    SettingsStore next(dir_.path(), [&](const std::string &text) { reports_.push_back(text); });
    ASSERT_EQ(next.Open(), 0u);
    EXPECT_EQ(marker(&next), 5);
    EXPECT_EQ(reports_.size(), 1u);
    EXPECT_TRUE(next.TakeGeneration());
  }
}

// An open removes the temporaries that writes cut short left (they hold the
// settings' secrets), of the file and of its generation, and nothing else.
TEST_F(SettingsStoreLoad, AnOpenRemovesTheTemporariesOfCutWrites) {
  const std::set<std::string> leftovers = {".confeng.json.4242.0", ".confeng.json.1.17",
                                           ".confeng.json.last-good.99.3"};
  const std::set<std::string> others = {".confeng.json.12x.0", ".confeng.json.1.",
                                        ".confeng.json.1", ".confeng.json..1.2",
                                        ".other.json.1.0", "confeng.json.7.0",
                                        ".confeng.json.last-good.1.x", "keep.me"};
  for (const auto &names : {leftovers, others}) {
    for (const std::string &name : names) file_test::write_file(dir_ / name, "{\"key\": 1}", 0600);
  }
  ASSERT_EQ(store()->Open(), 0u);
  const std::set<std::string> left = names_in(dir_.path());
  for (const std::string &name : leftovers) EXPECT_EQ(left.count(name), 0u) << name;
  for (const std::string &name : others) EXPECT_EQ(left.count(name), 1u) << name;
  EXPECT_TRUE(reports_.empty());
}

// An open while another process is in the middle of a write (it holds the
// writers' lock and its temporary is not yet renamed): the open waits for
// it and never takes its temporary, so the write stands.
TEST_F(SettingsStoreLoad, AnOpenNeverTakesTheTemporaryOfAWriterInAnotherProcess) {
  ASSERT_EQ(store()->Open(), 0u);
  // The whole tree the writer stores, as the check takes it.
  json_t *tree = json_loads(file_test::read_file(file_).c_str(), 0, nullptr);
  json_object_set_new(tree, "marker", json_integer(9));
  char *dumped = json_dumps(tree, JSON_INDENT(1));
  json_decref(tree);
  const std::string written = dumped;
  free(dumped);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const std::string temporary = dir_ / ".confeng.json.99999.0";
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int lock = open((dir_ / "confeng.json.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(2);
    file_test::write_file(temporary, written, 0600);
    char byte = 0;
    if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
    _exit(rename(temporary.c_str(), file_.c_str()) == 0 ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  auto opened = store();
  uint32_t result = 1;
  std::thread open_thread([&] { result = opened->Open(); });
  usleep(200000);  // lets the open start waiting for the writer
  EXPECT_TRUE(file_test::exists(temporary));
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  open_thread.join();
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer's rename";
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(marker(opened.get()), 9);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

}  // namespace
