// The verdict cache over real temporary files with an injected clock:
// eviction order, what the file's times allow, tags, identity mode and
// removal; the clean-file cache's observer over the in-memory engine, and
// threads using the cache while its settings change.
#include "daemon/onaccess/file_cache.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/event_records.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/onaccess/verdict_caches.h"
#include "ipc/config_rpc.h"
#include "platform/qor_file_testutil.h"

namespace {

using file_test::TempDir;

// Drives the cache with real files and a clock the tests set by hand, so that "changed just now"
// can be produced without waiting. The Files helper makes the files and alters their times, and
// the fixture swaps the clock in and out and wraps the usual lookup followed by a store. The
// CleanFileCache tests go through the clean-file cache instead, which is created from
// configuration, and check when it exists, when it is emptied and that threads can use it during
// changes.
i64 test_now = 0;
bool clock_works = true;
bool test_clock(i64 *now) {
  *now = test_now;
  return clock_works;
}

// Files in a temporary directory with modification and change times in
// the past of the test clock.
class Files {
 public:
  explicit Files(int count) {
    for (int i = 0; i < count; ++i) {
      paths_.push_back(dir_.path() + "/f" + std::to_string(i));
      file_test::write_file(paths_.back(), "content " + std::to_string(i));
    }
  }
  struct stat Stat(int i) const {
    struct stat st {};
    EXPECT_EQ(stat(paths_[i].c_str(), &st), 0);
    return st;
  }
  // Gives the file another modification time.
  void Touch(int i, time_t mtime) {
    // The first time is for access, the second for modification. The change time cannot be chosen;
    // the system sets it to the present.
    const timeval times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimes(paths_[i].c_str(), times), 0);
  }

 private:
  TempDir dir_;
  std::vector<std::string> paths_;
};

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is a global pointer, so the one in place is kept and put back for other tests.
    saved_clock_ = file_cache_clock;
    file_cache_clock = test_clock;
    clock_works = true;
    // 100 seconds ahead of the real time, so files written during the test already count as old
    // enough to be kept.
    test_now = time(nullptr) + 100;
  }
  void TearDown() override { file_cache_clock = saved_clock_; }

  // Looks the file up and stores value for it -> the lookup.
  static FileCacheResult Keep(FileCache *cache, const Files &files, int i, u32 value,
                              u32 tag = 7) {
    const struct stat st = files.Stat(i);
    const FileCacheResult seen = file_cache_lookup(cache, &st, tag);
    file_cache_store(cache, seen, value);
    // The result is from before the store, so its value is what was cached earlier, 0 on the first
    // call.
    return seen;
  }
  // Not a passive read: a hit becomes the most recently used entry, and an entry with other times
  // is freed.
  static u32 Value(FileCache *cache, const Files &files, int i, u32 tag = 7) {
    const struct stat st = files.Stat(i);
    return file_cache_lookup(cache, &st, tag).value;
  }

  bool (*saved_clock_)(i64 *) = nullptr;
};

TEST_F(FileCacheTest, TheEleventhFileEvictsTheLeastRecentlyUsed) {
  FileCache *cache = file_cache_create(10, FileCacheMode::kExact);
  ASSERT_NE(cache, nullptr);
  // 10 / 5 + 1 = 3.
  EXPECT_EQ(file_cache_bucket_count(cache), 3u);
  Files files(11);
  for (int i = 0; i < 10; ++i) Keep(cache, files, i, 1);
  EXPECT_EQ(Value(cache, files, 0), 1u);  // now the most recently used
  // Files 0 to 9 fill the cache and looking up 0 moved it to the newest end, which leaves file 1
  // as the oldest to give way to file 10.
  Keep(cache, files, 10, 1);
  EXPECT_EQ(Value(cache, files, 1), 0u) << "the least recently used went";
  for (int i : {0, 2, 9, 10}) EXPECT_EQ(Value(cache, files, i), 1u) << i;
  file_cache_destroy(cache);
}

// Each step works on a fresh cache, and the value of file 0 is looked up afterwards. Steps that
// move the clock set it forward again, so that later rows start with files in the past.
TEST_F(FileCacheTest, WhatTheFilesTimesAllow) {
  Files files(2);
  const i64 mtime = files.Stat(0).st_mtime;
  using Step = void (*)(FileCache *, Files &);
  const struct {
    const char *name;
    FileCacheMode mode;
    Step step;
    u32 expected;  // of file 0, tag 7, afterwards
  } cases[] = {
      {"kept", FileCacheMode::kExact, [](FileCache *c, Files &f) { Keep(c, f, 0, 2); }, 2},
      {"changed within the current second is not kept", FileCacheMode::kExact,
       [](FileCache *c, Files &f) {
         // Now equals the modification time, and exact mode asks for a strictly later clock, so
         // the result is not valid and the 2 is not stored.
         test_now = f.Stat(0).st_mtime;
         EXPECT_EQ(Keep(c, f, 0, 2).valid, 0);
         test_now += 100;
       },
       0},
      {"without a clock nothing is kept", FileCacheMode::kExact,
       [](FileCache *c, Files &f) {
         // The test clock still writes a time but reports failure, and that alone must make the
         // result invalid.
         clock_works = false;
         Keep(c, f, 0, 2);
         clock_works = true;
       },
       0},
      {"a differing verdict for a file changed just now removes the entry",
       FileCacheMode::kExact,
       [](FileCache *c, Files &f) {
         Keep(c, f, 0, 2);
         test_now = f.Stat(0).st_ctime;
         // The lookup still hits with 2, as the file's times have not changed. Storing 1 frees
         // that entry, and the invalid result stops a new one from being added.
         const FileCacheResult seen = Keep(c, f, 0, 1);
         EXPECT_EQ(seen.value, 2u);
         EXPECT_EQ(seen.valid, 0);
         test_now += 100;
       },
       0},
      {"the same verdict for it keeps the entry", FileCacheMode::kExact,
       [](FileCache *c, Files &f) {
         Keep(c, f, 0, 2);
         test_now = f.Stat(0).st_ctime;
         // The value equals the one looked up, so the store returns early and the entry stays.
         Keep(c, f, 0, 2);
         test_now += 100;
       },
       2},
      {"another modification time misses and frees", FileCacheMode::kExact,
       [](FileCache *c, Files &f) {
         Keep(c, f, 0, 2);
         // Stored and current modification times now differ by 50 seconds, so the next lookup
         // finds the key but frees the entry.
         f.Touch(0, f.Stat(0).st_mtime - 50);
       },
       0},
      {"identity mode hits after a change", FileCacheMode::kIdentity,
       [](FileCache *c, Files &f) {
         Keep(c, f, 0, 3);
         f.Touch(0, f.Stat(0).st_mtime - 60);
       },
       3},
      {"storing 0 removes", FileCacheMode::kExact,
       [](FileCache *c, Files &f) {
         Keep(c, f, 0, 2);
         Keep(c, f, 0, 0);
       },
       0},
      {"another tag is another entry", FileCacheMode::kExact,
       [](FileCache *c, Files &f) {
         Keep(c, f, 0, 2);
         // The tag is part of the key, so the 5 under tag 8 sits beside the 2 under tag 7.
         Keep(c, f, 0, 5, 8);
         EXPECT_EQ(Value(c, f, 0, 8), 5u);
       },
       2},
      {"clearing empties", FileCacheMode::kExact,
       [](FileCache *c, Files &f) {
         Keep(c, f, 0, 2);
         Keep(c, f, 1, 2);
         file_cache_clear(c);
         EXPECT_EQ(Value(c, f, 1), 0u);
       },
       0},
  };
  for (const auto &c : cases) {
    // Capacity 4 gives a single bucket, 4 / 5 + 1 = 1, so entries with different keys share one
    // chain here.
    FileCache *cache = file_cache_create(4, c.mode);
    ASSERT_NE(cache, nullptr);
    // Undoes the modification time an earlier step may have set.
    files.Touch(0, mtime);
    c.step(cache, files);
    EXPECT_EQ(Value(cache, files, 0), c.expected) << c.name;
    file_cache_destroy(cache);
  }
}

TEST_F(FileCacheTest, EntriesInRecencyOrderAndAStoreOfTheSameChangesNothing) {
  FileCache *cache = file_cache_create(8, FileCacheMode::kExact);
  Files files(3);
  const FileCacheResult first = Keep(cache, files, 0, 1);
  for (int i = 1; i < 3; ++i) Keep(cache, files, i, 1);
  // This result is from before file 0 was cached, so it is valid with value 0 and passes the first
  // check. The store then finds an entry with the same value and times and leaves it where it is,
  // so file 0 remains last in the order.
  file_cache_store(cache, first, 1);  // same value, same times: keeps its place
  std::vector<u64> order;
  // The callback is a plain function pointer, so the lambda cannot capture and gets the vector
  // through arg.
  file_cache_for_each(cache, &order, [](void *arg, const FileCacheResult &entry) {
    EXPECT_EQ(entry.valid, 0);
    static_cast<std::vector<u64> *>(arg)->push_back(entry.inode);
  });
  EXPECT_EQ(order, (std::vector<u64>{files.Stat(2).st_ino, files.Stat(1).st_ino,
                                     files.Stat(0).st_ino}));
  file_cache_destroy(cache);
}

// Callers need not check for a cache: the lookup still fills in the key, and store, clear and
// destroy accept null.
TEST_F(FileCacheTest, NoCacheAnswersTheKeyAlone) {
  Files files(1);
  const struct stat st = files.Stat(0);
  EXPECT_EQ(file_cache_create(0, FileCacheMode::kExact), nullptr);
  const FileCacheResult r = file_cache_lookup(nullptr, &st, 9);
  EXPECT_EQ(r.inode, static_cast<u64>(st.st_ino));
  EXPECT_EQ(r.device, static_cast<u64>(st.st_dev));
  EXPECT_EQ(r.tag, 9u);
  EXPECT_EQ(r.value, 0u);
  EXPECT_EQ(r.valid, 0);
  file_cache_store(nullptr, r, 1);
  file_cache_clear(nullptr);
  file_cache_destroy(nullptr);
}

constexpr const char *kCachePath = "plugins.fac.settings.clean_file_cache";

class CleanFileCache : public FileCacheTest {
 protected:
  void Start(bool onaccess, const std::string &cache) {
    const std::string doc = R"({"plugins": {"fac": {"settings": {"clean_file_cache": )" + cache +
                            R"(}}}, "runtime": {"settings": {"features": {"onaccess": {"enabled": )" +
                            (onaccess ? "true" : "false") + "}}}}}";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    // The runtime flags come before the observer, because whether a cache exists depends on the
    // on-access flag.
    ce_runtime_attach_nowatch();
    clean_file_cache_observer_create();
  }
  void Stop() {
    clean_file_cache_observer_destroy();
    ce_runtime_release();
    rpc_api_destroy();
  }
  // The table test has already stopped after its last case, so Stop must bear being run twice. It
  // comes before the real clock is put back.
  void TearDown() override {
    Stop();
    FileCacheTest::TearDown();
  }
  // Returns 1 only if a cache exists and kept the value; without one the second lookup gives 0.
  static u32 KeepClean(const Files &files, int i) {
    const struct stat st = files.Stat(i);
    clean_file_cache_store(clean_file_cache_lookup(&st, 1), 1);
    return clean_file_cache_lookup(&st, 1).value;
  }
};

TEST_F(CleanFileCache, TheSettingsDecideWhetherThereIsOne) {
  Files files(1);
  const struct {
    const char *name;
    bool onaccess;
    const char *settings;
    u32 kept;
  } cases[] = {
      {"enabled", true, R"({"enabled": true, "size": 10})", 1},
      {"enabled as an integer", true, R"({"enabled": 1, "size": 10})", 1},
      {"disabled", true, R"({"enabled": false, "size": 10})", 0},
      {"size 0", true, R"({"enabled": true, "size": 0})", 0},
      {"on-access not offered", false, R"({"enabled": true, "size": 10})", 0},
      {"a size past 32 bits", true, R"({"enabled": true, "size": 4294967306})", 0},
  };
  // The last row's size is 4294967306, which is 2^32 + 10. Cut to 32 bits it would be 10 and give
  // a working cache, so the expected 0 shows that it is refused instead.
  for (const auto &c : cases) {
    event_records::Capture events;
    Start(c.onaccess, c.settings);
    EXPECT_EQ(KeepClean(files, 0), c.kept) << c.name;
    Stop();
  }
}

TEST_F(CleanFileCache, ASettingsChangeEmptiesItAndClearingEmptiesIt) {
  Files files(2);
  Start(true, R"({"enabled": true, "size": 10})");
  EXPECT_EQ(KeepClean(files, 0), 1u);
  // A new size must not carry entries over: the file kept under size 10 is no longer found under
  // size 20.
  fake_engine::Set((std::string(kCachePath) + ".size").c_str(), "20");
  const struct stat st = files.Stat(0);
  EXPECT_EQ(clean_file_cache_lookup(&st, 1).value, 0u);
  EXPECT_EQ(KeepClean(files, 1), 1u);
  clean_file_cache_clear();
  const struct stat other = files.Stat(1);
  EXPECT_EQ(clean_file_cache_lookup(&other, 1).value, 0u);
}

// Eight threads look up and store while the size is changed again and again. What they find is
// left open; the test asks that nothing breaks and that the cache still works at the end.
TEST_F(CleanFileCache, ThreadsKeepUsingItWhileItsSettingsChange) {
  Files files(16);
  Start(true, R"({"enabled": true, "size": 8})");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int round = 0; !stop.load(); ++round) {
        const struct stat st = files.Stat((t + round) % 16);
        // 16 files with tags 0 and 1 make 32 keys, more than the starting size of 8, so entries
        // keep being evicted.
        const FileCacheResult seen = clean_file_cache_lookup(&st, static_cast<u32>(t % 2));
        // Cycles through 0, 1 and 2, so that removals are mixed with stores.
        clean_file_cache_store(seen, round % 3);
      }
    });
  }
  for (int size = 4; size < 40; ++size)
    fake_engine::Set((std::string(kCachePath) + ".size").c_str(), std::to_string(size).c_str());
  // Set before the joins, as the threads loop until they see it.
  stop = true;
  for (std::thread &t : threads) t.join();
  // The last size set is 39, so a cache must exist and keep the file.
  EXPECT_EQ(KeepClean(files, 0), 1u);
}

}  // namespace
