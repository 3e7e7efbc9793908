#include "daemon/services/file_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the callbacks of one watch.
class Counter {
 public:
  static void Bump(void *user) {
    auto *self = static_cast<Counter *>(user);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->calls_++;
    self->changed_.notify_all();
  }
  // False when fewer than n calls came within a generous limit.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

void Touch(const std::string &path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }

int OpenDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

constexpr int kAll = FILE_WATCH_CREATED | FILE_WATCH_CHANGED | FILE_WATCH_GONE;

class FileWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_watch_test.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    mkdir(Path("barrier").c_str(), 0700);
    Touch(Path("barrier/file"));
    watcher_ = file_watcher_create();
    ASSERT_NE(watcher_, nullptr);
    ASSERT_GT(file_watcher_add(watcher_, Path("barrier/file").c_str(), FILE_WATCH_CHANGED,
                               Counter::Bump, &barrier_),
              0);
    loop_ = std::thread(file_watcher_run, watcher_);
  }

  void TearDown() override {
    if (loop_.joinable()) {
      file_watcher_stop(watcher_);
      loop_.join();
    }
    file_watcher_destroy(watcher_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  int Add(const std::string &name, Counter *counter, int interest = kAll) {
    return file_watcher_add(watcher_, Path(name).c_str(), interest, Counter::Bump, counter);
  }

  // A file made by mknod is one event: no open, no close after writing.
  void Create(const std::string &name) {
    ASSERT_EQ(mknod(Path(name).c_str(), S_IFREG | 0600, 0), 0) << name;
  }

  // Returns once every event queued before it has been handled: the
  // barrier's own event comes after them and callbacks run in order.
  void Settle() {
    const int before = barrier_.Calls();
    chmod(Path("barrier/file").c_str(), before % 2 ? 0600 : 0640);
    ASSERT_TRUE(barrier_.WaitFor(before + 1));
  }

  // Runs action and expects `more` further callbacks on counter, or up to
  // most_more where the kernel's events for one action may straddle a
  // renewal of the watch.
  void ExpectCalls(Counter *counter, int more, const std::function<void()> &action,
                   const std::string &what, int most_more = -1) {
    const int before = counter->Calls();
    action();
    EXPECT_TRUE(counter->WaitFor(before + more)) << what;
    Settle();
    EXPECT_GE(counter->Calls(), before + more) << what;
    EXPECT_LE(counter->Calls(), before + std::max(more, most_more)) << what;
  }

  std::string dir_;
  file_watcher *watcher_ = nullptr;
  Counter barrier_;
  std::thread loop_;
};

TEST_F(FileWatchTest, CreationChangeAndDeletionAreReportedEveryTime) {
  Counter file;
  ASSERT_GE(Add("file", &file), 2);
  const std::string path = Path("file");
  // Unlinking changes the link count before the name goes: a renewal in
  // between may see the file still there and report that change too.
  struct Step {
    const char *what;
    std::function<void()> action;
    int most_calls;
  } steps[] = {
      {"created", [&] { Create("file"); }, 1},
      {"attributes changed", [&] { chmod(path.c_str(), 0640); }, 1},
      {"attributes changed again", [&] { chmod(path.c_str(), 0600); }, 1},
      {"modified", [&] { ASSERT_EQ(truncate(path.c_str(), 10), 0); }, 1},
      {"deleted", [&] { unlink(path.c_str()); }, 2},
      {"created again", [&] { Create("file"); }, 1},
      {"moved away", [&] { rename(path.c_str(), Path("moved").c_str()); }, 1},
  };
  for (const Step &step : steps) ExpectCalls(&file, 1, step.action, step.what, step.most_calls);
  // The file now elsewhere and others in its directory do not count.
  ExpectCalls(&file, 0, [&] { chmod(Path("moved").c_str(), 0644); }, "moved file changed");
  ExpectCalls(&file, 0, [&] { Create("other"); }, "another file created");
}

TEST_F(FileWatchTest, PathUnderMissingDirectoriesIsReportedWhenItAppears) {
  Counter file;
  ASSERT_GT(Add("a/b/file", &file), 0);
  ExpectCalls(&file, 0, [&] { mkdir(Path("a").c_str(), 0700); }, "first directory");
  ExpectCalls(&file, 0, [&] { mkdir(Path("a/b").c_str(), 0700); }, "second directory");
  ExpectCalls(&file, 0, [&] { Create("a/b/other"); }, "a neighbour");
  ExpectCalls(&file, 1, [&] { Create("a/b/file"); }, "the file");
  ExpectCalls(&file, 1, [&] { std::filesystem::remove_all(Path("a")); }, "tree removed", 2);
}

TEST_F(FileWatchTest, LinksWithMissingTargetReportTheTargetAppearing) {
  mkdir(Path("t").c_str(), 0700);
  ASSERT_EQ(symlink("t/target", Path("link").c_str()), 0);
  ASSERT_EQ(symlink("link", Path("chain").c_str()), 0);
  Counter link, chain;
  ASSERT_GT(Add("link", &link), 0);
  ASSERT_GT(Add("chain", &chain), 0);
  ExpectCalls(&link, 0, [&] { Create("t/other"); }, "another file beside the target");
  ExpectCalls(&link, 1, [&] { Create("t/target"); }, "target created");
  // The target's changes now arrive once each, through the link's own watch.
  const std::string target = Path("t/target");
  ExpectCalls(&link, 1, [&] { chmod(target.c_str(), 0640); }, "target changed");
  ExpectCalls(&link, 1, [&] { chmod(target.c_str(), 0600); }, "target changed again");
  ExpectCalls(&link, 1, [&] { rename(target.c_str(), Path("t/gone").c_str()); },
              "target moved away");
  ExpectCalls(&link, 1, [&] { Create("t/target"); }, "target back");
  // A link to the link saw the same, once each.
  EXPECT_EQ(chain.Calls(), link.Calls());
}

TEST_F(FileWatchTest, LinkRetargetedToAnExistingFileIsReported) {
  mkdir(Path("t").c_str(), 0700);
  Create("t/existing");
  ASSERT_EQ(symlink(Path("t/missing").c_str(), Path("link").c_str()), 0);
  Counter link;
  ASSERT_GT(Add("link", &link), 0);
  ExpectCalls(
      &link, 1,
      [&] {
        ASSERT_EQ(symlink("t/existing", Path("new-link").c_str()), 0);
        ASSERT_EQ(rename(Path("new-link").c_str(), Path("link").c_str()), 0);
      },
      "link changed");
  ExpectCalls(&link, 1, [&] { chmod(Path("t/existing").c_str(), 0640); }, "new target changed");
  // The old target is no longer followed.
  ExpectCalls(&link, 0, [&] { Create("t/missing"); }, "old target created");
}

TEST_F(FileWatchTest, LinkLoopIsWatchedThroughItsDirectory) {
  ASSERT_EQ(symlink("b", Path("a").c_str()), 0);
  ASSERT_EQ(symlink("a", Path("b").c_str()), 0);
  Counter loop;
  ASSERT_GT(Add("a", &loop), 0);
  ExpectCalls(&loop, 0, [&] { Create("c"); }, "a file beside the loop");
  ExpectCalls(
      &loop, 1,
      [&] {
        ASSERT_EQ(symlink("c", Path("new-b").c_str()), 0);
        ASSERT_EQ(rename(Path("new-b").c_str(), Path("b").c_str()), 0);
      },
      "loop broken");
}

TEST_F(FileWatchTest, WatchesComeAndGoWhileTheLoopRuns) {
  Create("file");
  Counter first, second, neighbour;
  const int id = Add("file", &first);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Add("file", &first), 0) << "equal second add";
  const int other_id = Add("file", &second, FILE_WATCH_CHANGED);
  ASSERT_GT(other_id, id);
  // Both share the file's kernel watch; each is reported.
  ExpectCalls(&first, 1, [&] { chmod(Path("file").c_str(), 0640); }, "both watches");
  EXPECT_EQ(second.Calls(), 1);

  file_watcher_remove(watcher_, id);
  file_watcher_remove(watcher_, 9999);
  ExpectCalls(&second, 1, [&] { chmod(Path("file").c_str(), 0600); }, "after removing one");
  EXPECT_EQ(first.Calls(), 1);

  // Two missing files watched through their shared directory.
  ASSERT_GT(Add("n1", &neighbour), 0);
  ASSERT_GT(Add("n2", &neighbour), 0);
  ExpectCalls(&neighbour, 1, [&] { Create("n1"); }, "first neighbour");
  ExpectCalls(&neighbour, 1, [&] { Create("n2"); }, "second neighbour");

  file_watcher_remove(watcher_, other_id);
  ExpectCalls(&second, 0, [&] { chmod(Path("file").c_str(), 0640); }, "after removing both");
}

TEST_F(FileWatchTest, PathsAreCheckedAgainstTheirField) {
  Counter counter;
  // Components of 200 characters under the test directory.
  std::string path = dir_;
  while (path.size() + 201 <= 4094) path += "/" + std::string(200, 'd');
  path += "/" + std::string(4094 - path.size() - 1, 'f');
  ASSERT_EQ(path.size(), 4094u);
  EXPECT_GT(file_watcher_add(watcher_, path.c_str(), kAll, Counter::Bump, &counter), 0);
  path += "g";
  EXPECT_EQ(file_watcher_add(watcher_, path.c_str(), kAll, Counter::Bump, &counter), 0);
  EXPECT_EQ(file_watcher_add(watcher_, "", kAll, Counter::Bump, &counter), 0);
}

TEST_F(FileWatchTest, RelativePathIsTakenFromTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  Counter file;
  const int id = file_watcher_add(watcher_, "rel/file", kAll, Counter::Bump, &file);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_GT(id, 0);
  mkdir(Path("rel").c_str(), 0700);
  ExpectCalls(&file, 1, [&] { Create("rel/file"); }, "created");
}

// Makes a chain of folders and a file the moment the watcher finds a given
// path missing: they appear between its look and its watch on the folder
// above, as when a folder and its file are made in quick succession.
class AppearOnLook {
 public:
  void Arm(const std::string &missing, const std::vector<std::string> &folders,
           const std::string &file) {
    std::lock_guard<std::mutex> hold(mutex_);
    missing_ = missing;
    folders_ = folders;
    file_ = file;
  }
  static void Probe(const char *path, void *user) {
    auto *self = static_cast<AppearOnLook *>(user);
    std::lock_guard<std::mutex> hold(self->mutex_);
    if (self->missing_ != path) return;
    self->missing_.clear();
    for (const std::string &folder : self->folders_) mkdir(folder.c_str(), 0700);
    mknod(self->file_.c_str(), S_IFREG | 0600, 0);
  }

 private:
  std::mutex mutex_;
  std::string missing_;
  std::vector<std::string> folders_;
  std::string file_;
};

class AppearingPathTest : public FileWatchTest {
 protected:
  void SetUp() override {
    FileWatchTest::SetUp();
    file_watcher_set_miss_probe(watcher_, AppearOnLook::Probe, &appear_);
  }
  AppearOnLook appear_;
};

TEST_F(AppearingPathTest, PathMadeRightAfterTheWatchMovedToItsFolderIsReported) {
  const struct {
    const char *what;
    const char *watched;
    const char *first_folder;  // made by the test; its event moves the watch down
    std::vector<std::string> next_folders;
  } cases[] = {
      {"a file just after its folder", "rel/file", "rel", {}},
      {"a chain just after its first folder", "a/b/c/file", "a", {"a/b", "a/b/c"}},
  };
  for (const auto &c : cases) {
    Counter file;
    ASSERT_GT(Add(c.watched, &file, FILE_WATCH_CREATED), 0) << c.what;
    std::vector<std::string> folders;
    for (const std::string &folder : c.next_folders) folders.push_back(Path(folder));
    appear_.Arm(Path(c.watched), folders, Path(c.watched));
    ExpectCalls(&file, 1, [&] { mkdir(Path(c.first_folder).c_str(), 0700); }, c.what);
  }
}

TEST_F(AppearingPathTest, PathMadeDuringTheAddIsWatchedItself) {
  mkdir(Path("rel").c_str(), 0700);
  appear_.Arm(Path("rel/file"), {}, Path("rel/file"));
  Counter file;
  ASSERT_GT(Add("rel/file", &file, FILE_WATCH_CREATED | FILE_WATCH_GONE), 0);
  ExpectCalls(&file, 1, [&] { unlink(Path("rel/file").c_str()); }, "deleted");
}

TEST(FileWatcher, StopEndsTheLoopAndDestroyClosesEverything) {
  const int before = OpenDescriptors();
  file_watcher *watcher = file_watcher_create();
  ASSERT_NE(watcher, nullptr);
  Counter counter;
  EXPECT_GT(file_watcher_add(watcher, "/tmp", kAll, Counter::Bump, &counter), 0);
  EXPECT_GT(file_watcher_add(watcher, "/tmp/file_watch_test.missing/x", kAll, Counter::Bump,
                             &counter),
            0);
  std::thread loop(file_watcher_run, watcher);
  file_watcher_stop(watcher);
  loop.join();
  // A stop sent before the loop starts is not lost.
  file_watcher_stop(watcher);
  file_watcher_run(watcher);
  file_watcher_destroy(watcher);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
