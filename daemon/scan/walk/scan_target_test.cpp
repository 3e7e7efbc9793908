// engine_scan_target over temporary trees with our scanner module loaded
// by the real loader: what is scanned once, what links and options leave
// out, how the paths are shown, and what the hooks see.
#include "daemon/scan/walk/scan_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/scan/walk/walk_testutil.h"
#include "engine/scan/scan_testutil.h"

namespace {

// What the caller's hooks saw.
struct Seen {
  // Paths are kept in the order the hook reports them, so a test that expects more than one
  // directory sorts a copy first unless the order itself is expected.
  std::vector<std::string> entered;         // code 1
  // Counting per path rather than storing a set is what lets Scanned() notice a file that was
  // scanned twice.
  std::map<std::string, int> scanned;       // code 2, by path
  std::vector<std::string> stream_scans;    // code 3
  std::vector<i32> progress;
  std::vector<std::string> threats;         // names the check hook was given
  int checks = 0;
  int drop_lists = 0;  // the check hook's answer
};

void on_notify(i32 code, const char *path, void *user) {
  Seen *seen = static_cast<Seen *>(user);
  if (code == kScanTargetEnterDirectory) seen->entered.push_back(path);
  if (code == kScanTargetScanFile) seen->scanned[path]++;
  if (code == kScanTargetScanStreams) seen->stream_scans.push_back(path);
}

void on_progress(i32 value, void *user) { static_cast<Seen *>(user)->progress.push_back(value); }

// Copies the threat names out while the list is still there, since the list may be freed once this
// returns. The answer comes from drop_lists: 0 keeps the list for the caller, 1 has it freed and
// the caller's pointer set to none.
int on_check(EngineDetectionList *list, void *user, u32, u32) {
  Seen *seen = static_cast<Seen *>(user);
  seen->checks++;
  for (i32 i = 0; i < detection_list_count(list); i++) {
    seen->threats.push_back(detection_list_get(list, i)->threat);
  }
  return seen->drop_lists;
}

class ScanTarget : public scan_test::ProductEngine {
 protected:
  void SetUp() override {
    ProductEngine::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here.
    // params_ then stays none, which free() in TearDown accepts.
    if (IsSkipped()) return;
    params_ = engine_scan_params_new();
  }
  void TearDown() override {
    free(params_);
    ProductEngine::TearDown();
  }
  // The initializers follow the field order of ScanTargetOptions: the nullptr is the cancel hook,
  // and the last value is the user pointer. That pointer refers to the fixture's seen_, so options
  // made once stay usable after a test assigns a new Seen{} to it.
  ScanTargetOptions Options(u32 flags, i32 depth = 0) {
    return {flags, depth, on_notify, on_progress, nullptr, on_check, &seen_};
  }
  // Scans and frees the outputs; the return code.
  int Scan(const std::string &path, const ScanTargetOptions &options) {
    EngineScanResult *result = nullptr;
    EngineDetectionList *list = nullptr;
    const int rc = engine_scan_target(path.c_str(), &options, scanner_, params_, &result, &list);
    // Read before the result is freed; -1 stands for no result, so it cannot be confused with a
    // value such as 10 or 100.
    last_result_ = result ? static_cast<i32>(result->result) : -1;
    free(result);
    detection_list_free(list);
    return rc;
  }
  // The set alone would hide a repeated scan, so each count is checked while the paths are
  // collected. EXPECT is used because ASSERT needs a function that returns void.
  std::set<std::string> Scanned() const {
    std::set<std::string> paths;
    for (const auto &[path, count] : seen_.scanned) {
      EXPECT_EQ(count, 1) << path << " scanned more than once";
      paths.insert(path);
    }
    return paths;
  }

  walk_test::TempTree tree_;
  EngineScanParams *params_ = nullptr;
  Seen seen_;
  i32 last_result_ = -1;
};

TEST_F(ScanTarget, EachFileOnceAndTheTestFileReachesTheCheckHook) {
  tree_.File("top.txt");
  tree_.Dir("a/deep");
  tree_.File("a/one.bin", std::string(3000, 'x'));
  tree_.File("a/deep/test.com", scan_test::signature(0) + "\r\n");
  tree_.Dir("b");
  tree_.File("b/two");
  tree_.Dir("empty");

  ASSERT_EQ(Scan(tree_.Path(), Options(kScanTargetRecurse)), 0);
  EXPECT_EQ(Scanned(), (std::set<std::string>{tree_.Path("top.txt"), tree_.Path("a/one.bin"),
                                              tree_.Path("a/deep/test.com"),
                                              tree_.Path("b/two")}));
  std::vector<std::string> entered = seen_.entered;
  // The order in which a directory lists its entries is up to the filesystem, so both sides are
  // compared sorted.
  std::sort(entered.begin(), entered.end());
  EXPECT_EQ(entered, (std::vector<std::string>{tree_.Path(), tree_.Path("a"), tree_.Path("a/deep"),
                                               tree_.Path("b"), tree_.Path("empty")}));
  // One call for each of the four files, clean ones included; the five directories add none
  // because named streams were not requested.
  EXPECT_EQ(seen_.checks, 4);
  EXPECT_EQ(seen_.threats, (std::vector<std::string>{"Test.File.Standard"}));
  EXPECT_TRUE(seen_.stream_scans.empty());  // not asked for
  ASSERT_FALSE(seen_.progress.empty());
  EXPECT_EQ(seen_.progress.back(), -1);
  // The last two values are 100 and then -1: the walk reaches its full value before the end marker
  // is sent.
  EXPECT_EQ(seen_.progress[seen_.progress.size() - 2], 100);

  // Without recursion only the start directory's files.
  seen_ = Seen{};
  ASSERT_EQ(Scan(tree_.Path(), Options(0)), 0);
  EXPECT_EQ(Scanned(), (std::set<std::string>{tree_.Path("top.txt")}));
  // The subdirectories are not even announced, so the enter notification covers only directories
  // that are really read.
  EXPECT_EQ(seen_.entered, (std::vector<std::string>{tree_.Path()}));
}

TEST_F(ScanTarget, OutputsDescribeTheLastObjectAndADroppedListIsGone) {
  tree_.File("test.com", scan_test::signature(0) + "\r\n");
  const ScanTargetOptions options = Options(0);
  EngineScanResult *result = nullptr;
  EngineDetectionList *list = nullptr;
  ASSERT_EQ(engine_scan_target(tree_.Path().c_str(), &options, scanner_, params_, &result, &list),
            0);
  ASSERT_NE(result, nullptr);
  // The tree holds a single file, so the last object scanned must be that file; 10 is the result a
  // file with a signature gives throughout these tests.
  EXPECT_EQ(result->result, 10u);
  EXPECT_EQ(detection_list_count(list), 1);
  free(result);
  detection_list_free(list);

  // The options built earlier carry a pointer to seen_, so this change reaches the check hook
  // without building them again.
  seen_.drop_lists = 1;
  result = nullptr;
  ASSERT_EQ(engine_scan_target(tree_.Path("test.com").c_str(), &options, scanner_, params_,
                               &result, &list),
            0);
  EXPECT_EQ(list, nullptr);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->result, 10u);
  free(result);

  // Without outputs the walk still scans and checks nothing.
  seen_ = Seen{};
  ASSERT_EQ(engine_scan_target(tree_.Path().c_str(), &options, scanner_, params_, nullptr,
                               nullptr),
            0);
  EXPECT_EQ(seen_.scanned.size(), 1u);
  // The scan notification above still came once, but with no list pointer passed in, the check
  // hook is not called.
  EXPECT_EQ(seen_.checks, 0);
}

TEST_F(ScanTarget, AFileTargetIsScannedOnceThenProgressEnds) {
  tree_.File("single", scan_test::signature(1));
  ASSERT_EQ(Scan(tree_.Path("single"), Options(kScanTargetRecurse)), 0);
  EXPECT_EQ(Scanned(), (std::set<std::string>{tree_.Path("single")}));
  // A file target involves no directory walk, so there is no enter notification and no 0 to 100
  // progress, only the closing -1.
  EXPECT_TRUE(seen_.entered.empty());
  EXPECT_EQ(seen_.progress, (std::vector<i32>{-1}));
  EXPECT_EQ(last_result_, 10);

  // A path whose type cannot be read goes to the file scan.
  seen_ = Seen{};
  ASSERT_EQ(Scan(tree_.Path("missing"), Options(0)), 0);
  // The notification precedes the scan, so even a path that does not exist is reported once.
  EXPECT_EQ(seen_.scanned.size(), 1u);
  EXPECT_EQ(last_result_, 100);  // not scanned: no stream

  // Neither a file nor a directory, or no path at all: -1.
  EXPECT_EQ(Scan("/dev/null", Options(0)), -1);
  EXPECT_EQ(Scan("", Options(0)), -1);
}

TEST_F(ScanTarget, TrailingSeparatorsAreDroppedAndTheRootStays) {
  tree_.Dir("sub");
  tree_.File("sub/f");
  ASSERT_EQ(Scan(tree_.Path() + "///", Options(kScanTargetRecurse)), 0);
  // The three slashes are gone from the start path and from the paths built on it; otherwise the
  // second entry would hold a run of slashes before "sub".
  EXPECT_EQ(seen_.entered, (std::vector<std::string>{tree_.Path(), tree_.Path("sub")}));
  EXPECT_EQ(Scanned(), (std::set<std::string>{tree_.Path("sub/f")}));

  // The root directory: cancelled as soon as it is read.
  seen_ = Seen{};
  ScanTargetOptions options = Options(kScanTargetRecurse);
  // Answers 0 until the first directory is entered and 1 from then on, which keeps the test from
  // walking the machine's whole filesystem.
  options.cancel = [](void *user) { return static_cast<Seen *>(user)->entered.empty() ? 0 : 1; };
  EXPECT_EQ(Scan("/", options), 0);  // nothing recorded before the cancel: true
  EXPECT_EQ(seen_.entered, (std::vector<std::string>{"/"}));
  EXPECT_TRUE(seen_.scanned.empty());
}

TEST_F(ScanTarget, LinksLeadNowhereTwice) {
  tree_.Dir("plain");
  tree_.File("plain/g");
  tree_.Dir("x");
  tree_.Dir("y");
  // p is the one of x and y listed first, so p is done when q's links are
  // met.
  std::vector<std::string> order = tree_.ListOrder("");
  // With "plain" removed only x and y remain, in listing order. Files and links are added inside
  // them afterwards, so the entries of the start directory stay as they were listed. If y comes
  // first, p is y and q is x.
  order.erase(std::remove(order.begin(), order.end(), "plain"), order.end());
  ASSERT_EQ(order.size(), 2u);
  const std::string p = order[0], q = order[1];
  tree_.File(p + "/f1");
  tree_.Link(p + "/loop", tree_.Path());        // back to the start
  tree_.Link(q + "/again", tree_.Path(p));      // a second way into p
  // A relative target is resolved from the directory holding the link, so this leads from q up to
  // the start and down into p.
  tree_.Link(q + "/file", "../" + p + "/f1");   // a file in done p

  ASSERT_EQ(Scan(tree_.Path(), Options(kScanTargetRecurse)), 0);
  // f1 can be reached directly, through q/again and through q/file, yet it appears once and under
  // its direct path.
  EXPECT_EQ(Scanned(), (std::set<std::string>{tree_.Path(p + "/f1"), tree_.Path("plain/g")}));
  std::vector<std::string> entered = seen_.entered;
  std::sort(entered.begin(), entered.end());
  EXPECT_EQ(entered, (std::vector<std::string>{tree_.Path(), tree_.Path("plain"),
                                               tree_.Path("x"), tree_.Path("y")}));
}

TEST_F(ScanTarget, LinkedDirectoriesAreShownByTheirLinkAndCanBeSkipped) {
  // A separate tree, so the link is the only way to reach its file and no direct visit can hide a
  // missed one.
  walk_test::TempTree elsewhere;
  elsewhere.File("g");
  tree_.Link("linked", elsewhere.Path());
  tree_.File("plain");

  ASSERT_EQ(Scan(tree_.Path(), Options(kScanTargetRecurse)), 0);
  // Scanned by its canonical path, entered by the link's.
  EXPECT_EQ(Scanned(), (std::set<std::string>{tree_.Path("plain"), elsewhere.Path("g")}));
  std::vector<std::string> entered = seen_.entered;
  std::sort(entered.begin(), entered.end());
  EXPECT_EQ(entered, (std::vector<std::string>{tree_.Path(), tree_.Path("linked")}));

  // Adds a link to a file beside the link to a directory, so the skip flag is tested on both
  // kinds.
  tree_.Link("linked-file", elsewhere.Path("g"));
  seen_ = Seen{};
  ASSERT_EQ(Scan(tree_.Path(), Options(kScanTargetRecurse | kScanTargetSkipLinks)), 0);
  EXPECT_EQ(Scanned(), (std::set<std::string>{tree_.Path("plain")}));
  EXPECT_EQ(seen_.entered, (std::vector<std::string>{tree_.Path()}));
}

TEST_F(ScanTarget, DepthOneReadsOnlyTheStartDirectory) {
  tree_.File("f");
  tree_.Dir("sub/subsub");
  tree_.File("sub/g");
  // The start directory is level 1, so "sub" would be level 2 and is not read. Its own streams are
  // still scanned, because it is met as an entry of the start.
  ASSERT_EQ(Scan(tree_.Path(), Options(kScanTargetRecurse | kScanTargetNamedStreams, 1)), 0);
  EXPECT_EQ(Scanned(), (std::set<std::string>{tree_.Path("f")}));
  EXPECT_EQ(seen_.entered, (std::vector<std::string>{tree_.Path()}));
  // The start's and its subdirectory's named streams.
  EXPECT_EQ(seen_.stream_scans, (std::vector<std::string>{tree_.Path(), tree_.Path("sub")}));

  seen_ = Seen{};
  ASSERT_EQ(Scan(tree_.Path(), Options(kScanTargetRecurse | kScanTargetNamedStreams, 2)), 0);
  EXPECT_EQ(Scanned(), (std::set<std::string>{tree_.Path("f"), tree_.Path("sub/g")}));
  // With limit 2 "sub" is read as well, which brings in sub/subsub: the start, sub and subsub make
  // three stream scans, though subsub itself is not entered.
  EXPECT_EQ(seen_.stream_scans.size(), 3u);
}

TEST_F(ScanTarget, EveryDirectoryGetsItsStreamScan) {
  tree_.Dir("a/b/c");
  tree_.Dir("d");
  tree_.File("a/b/f");
  ASSERT_EQ(Scan(tree_.Path(), Options(kScanTargetRecurse | kScanTargetNamedStreams)), 0);
  std::vector<std::string> streams = seen_.stream_scans;
  std::sort(streams.begin(), streams.end());
  EXPECT_EQ(streams, (std::vector<std::string>{tree_.Path(), tree_.Path("a"), tree_.Path("a/b"),
                                               tree_.Path("a/b/c"), tree_.Path("d")}));
  // Stream scans have their own code and do not show up among the scanned files.
  EXPECT_EQ(Scanned(), (std::set<std::string>{tree_.Path("a/b/f")}));
}

}  // namespace
