// The directory walk with hooks of the test's own: progress shares, cancel
// points, exclude masks and the filter hook, a file target, and a tree
// nested to the path-length limit walked on a thread with the daemon's
// 2 MiB stack.
#include "daemon/scan/walk/directory_walk.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "daemon/scan/walk/walk_testutil.h"

namespace {

// Runs walks over temporary trees and compares what the hooks saw with the expected values.
// make_walk ties the hooks to one Record through the descriptor's context, so a walk logs its
// entered directories, progress values and scan calls there, and the test reads them once the walk
// has returned. The Record also steers the hooks: it says from which call to cancel, what to
// answer for a file and which path to filter out.
struct Record {
  std::vector<std::string> entered;
  std::vector<i32> progress;
  std::set<std::string> files;
  std::vector<std::string> scan_calls;  // "path|display|streams"
  int cancel_calls = 0;
  int cancel_from = 0;  // the cancel hook answers true from this call on; 0: never
  std::string filter_out;
  bool scan_answer = true;
};

Record *record_of(DirectoryWalk *walk) { return static_cast<Record *>(walk->context); }

// Keeps path.c_str() and the record pointer without copying, so the string must be a named one and
// both must outlive the walk. Fields not set here stay zero, so there are no masks and no filter.
DirectoryWalk make_walk(const std::string &path, u32 flags, Record *record) {
  DirectoryWalk walk{};
  walk.path = path.c_str();
  walk.flags = flags;
  walk.enter = [](DirectoryWalk *w, const char *display) {
    record_of(w)->entered.push_back(display);
  };
  walk.progress = [](DirectoryWalk *w, i32 value) { record_of(w)->progress.push_back(value); };
  walk.cancel = [](DirectoryWalk *w) {
    Record *r = record_of(w);
    // Calls are counted only when a cancel point is set. Once reached, the answer stays true,
    // because the walk asks again after it breaks out of a loop.
    return r->cancel_from != 0 && ++r->cancel_calls >= r->cancel_from;
  };
  walk.scan = [](DirectoryWalk *w, const char *path, const char *display, bool streams) {
    Record *r = record_of(w);
    r->scan_calls.push_back(std::string(path) + "|" + display + "|" + (streams ? "1" : "0"));
    // False keeps a directory from counting as scanned, so only files move the progress in a
    // level's first pass.
    if (streams) return false;
    r->files.insert(path);
    return r->scan_answer;
  };
  walk.context = record;
  return walk;
}

TEST(DirectoryWalk, ProgressFollowsTheShares) {
  struct Case {
    const char *name;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::vector<i32> progress;
  };
  // A directory weighs 15 and a file 1. In the first case a directory's share is 15 * 100 000 000
  // / 34 = 44 117 647, which takes 11 764 704 to 55 882 351 and then 99 999 998, shown as 55 and
  // 99; the level's end adds 100. In the second case the subdirectory owns the whole range, and
  // the parent's 100 is dropped as a repeat.
  const Case cases[] = {
      // Share 100 000 000 / 34 = 2 941 176: the second pass starts at 11.
      {"two directories and four files", {"d1", "d2"}, {"f1", "f2", "f3", "f4"},
       {2, 5, 8, 11, 55, 99, 100, -1}},
      {"a directory of three files", {"a"}, {"a/f1", "a/f2", "a/f3"}, {33, 66, 99, 100, -1}},
      {"nothing to record", {}, {}, {-1}},
  };
  for (const Case &c : cases) {
    walk_test::TempTree tree;
    for (const std::string &dir : c.dirs) tree.Dir(dir);
    for (const std::string &file : c.files) tree.File(file);
    Record record;
    const std::string path = tree.Path();
    DirectoryWalk walk = make_walk(path, kDirectoryWalkRecurse, &record);
    EXPECT_TRUE(DirectoryWalkRun(&walk)) << c.name;
    EXPECT_EQ(record.progress, c.progress) << c.name;
    EXPECT_EQ(record.files.size(), c.files.size()) << c.name;
  }
}

TEST(DirectoryWalk, ACancelBeforeAnyEntryEndsTheLevelWell) {
  walk_test::TempTree tree;
  for (const char *name : {"f1", "f2", "f3"}) tree.File(name);
  struct Case {
    int cancel_from;
    bool result;
    size_t scanned;
  };
  // Calls: one before each entry read (1-3), after reading (4), before
  // each scan (5-7), after the scans (8).
  const Case cases[] = {
      {1, true, 0},  {2, false, 0}, {4, false, 0}, {6, false, 1},
      {8, false, 3}, {9, true, 3},  {0, true, 3},
  };
  // From call 1 nothing is recorded, so the level ends with true like an empty directory. From
  // call 2 one entry is recorded and the check after reading fails the walk. Call 9 is never made,
  // because without the recurse flag the level ends after its eighth.
  for (const Case &c : cases) {
    Record record;
    record.cancel_from = c.cancel_from;
    const std::string path = tree.Path();
    DirectoryWalk walk = make_walk(path, 0, &record);
    EXPECT_EQ(DirectoryWalkRun(&walk), c.result) << c.cancel_from;
    EXPECT_EQ(record.files.size(), c.scanned) << c.cancel_from;
    ASSERT_FALSE(record.progress.empty());
    EXPECT_EQ(record.progress.back(), -1) << c.cancel_from;
  }
}

TEST(DirectoryWalk, ExcludeMasksAndTheFilterLeaveEntriesOut) {
  walk_test::TempTree tree;
  tree.File("a.log");
  tree.File("b.txt");
  tree.Dir("tmp");
  tree.File("tmp/c.txt");
  tree.Dir("keep");
  tree.File("keep/d.LOG");
  tree.File("keep/e.txt");
  const std::string path = tree.Path();
  char excludes[] = "*.log|tmp";
  char includes[] = "*.none";  // carried, but lets everything through

  Record record;
  DirectoryWalk walk = make_walk(path, kDirectoryWalkRecurse, &record);
  walk.exclude_masks = excludes;
  walk.include_masks = includes;
  EXPECT_TRUE(DirectoryWalkRun(&walk));
  // Matching is case-sensitive, so d.LOG passes *.log. Excluding tmp also keeps c.txt out, because
  // that level is never opened.
  EXPECT_EQ(record.files, (std::set<std::string>{tree.Path("b.txt"), tree.Path("keep/d.LOG"),
                                                 tree.Path("keep/e.txt")}));

  // Assigning into the same object keeps walk.context valid, but clears filter_out, which is
  // therefore set afterwards.
  record = Record{};
  record.filter_out = tree.Path("keep");
  walk.filter = [](DirectoryWalk *w, const char *entry, bool) {
    return record_of(w)->filter_out == entry;
  };
  EXPECT_TRUE(DirectoryWalkRun(&walk));
  EXPECT_EQ(record.files, (std::set<std::string>{tree.Path("b.txt")}));

  char empty[] = "";
  walk.exclude_masks = empty;
  walk.include_masks = empty;
  EXPECT_TRUE(DirectoryWalkRun(&walk));
  EXPECT_EQ(walk.exclude_masks, nullptr);
  EXPECT_EQ(walk.include_masks, nullptr);
}

TEST(DirectoryWalk, AFileTargetGoesToTheScanHookOnce) {
  walk_test::TempTree tree;
  tree.File("only");
  const std::string path = tree.Path("only");
  for (const bool answer : {true, false}) {
    Record record;
    record.scan_answer = answer;
    DirectoryWalk walk = make_walk(path, kDirectoryWalkRecurse, &record);
    // A file target bypasses the level code: the hook's answer becomes the result and no
    // percentage precedes the closing -1.
    EXPECT_EQ(DirectoryWalkRun(&walk), answer);
    EXPECT_EQ(record.scan_calls, (std::vector<std::string>{path + "|" + path + "|0"}));
    EXPECT_EQ(record.progress, (std::vector<i32>{-1}));
    EXPECT_EQ(walk.last_progress, -1);
  }
  DirectoryWalk none{};
  EXPECT_FALSE(DirectoryWalkRun(&none));
  EXPECT_FALSE(DirectoryWalkRun(nullptr));
}

// The start directory's streams first, with the given path shown as given
// less its trailing separators.
TEST(DirectoryWalk, TheStartDirectoryGetsTheStreamsHook) {
  walk_test::TempTree tree;
  tree.Dir("sub");
  const std::string given = tree.Path() + "//";
  Record record;
  DirectoryWalk walk = make_walk(given, kDirectoryWalkRecurse, &record);
  EXPECT_TRUE(DirectoryWalkRun(&walk));
  // One call precedes the walk of the levels and one comes from the parent's pass over its
  // entries; the level of sub adds none.
  ASSERT_EQ(record.scan_calls.size(), 2u);
  EXPECT_EQ(record.scan_calls[0], tree.Path() + "|" + tree.Path() + "|1");
  EXPECT_EQ(record.scan_calls[1], tree.Path("sub") + "|" + tree.Path("sub") + "|1");
}

// The thread's one argument. It owns the path string the descriptor points to, and may be read
// only after the join.
struct DeepWalk {
  std::string path;
  Record record;
  bool result = false;
};

TEST(DirectoryWalk, ATreeAtThePathLengthLimitOnTheDaemonsStack) {
  walk_test::TempTree tree;
  constexpr int kLevels = 2000;
  std::string deepest = tree.Path();
  for (int i = 0; i < kLevels; i++) {
    deepest += "/d";
    ASSERT_EQ(mkdir(deepest.c_str(), 0700), 0) << i;
  }
  const std::string file = deepest + "/f";
  // The levels take 2000 * 2 = 4000 characters and the file name 2, which leaves at most 93 for
  // the temporary root.
  ASSERT_LT(file.size(), 4096u);
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  DeepWalk deep;
  deep.path = tree.Path();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 2 * 1024 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void *argument) -> void * {
                  auto *d = static_cast<DeepWalk *>(argument);
                  DirectoryWalk walk = make_walk(d->path, kDirectoryWalkRecurse, &d->record);
                  d->result = DirectoryWalkRun(&walk);
                  return nullptr;
                },
                &deep),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(deep.result);
  EXPECT_EQ(deep.record.entered.size(), static_cast<size_t>(kLevels + 1));
  EXPECT_EQ(deep.record.entered.back(), deepest);
  EXPECT_EQ(deep.record.files, (std::set<std::string>{file}));
  ASSERT_GE(deep.record.progress.size(), 2u);
  // With one subdirectory per level the whole range passes down unchanged (15 * span / 15), so the
  // deepest file reports 100 just before the closing -1.
  EXPECT_EQ(deep.record.progress[deep.record.progress.size() - 2], 100);
}

}  // namespace
