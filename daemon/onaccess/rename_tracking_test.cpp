// Rename tracking on a request queue whose loop never runs: kept requests
// rewritten and queued by the renames after their stamps, the prefix rule,
// the cleaning window, and a latest stamp only the on-access agent moves.
#include "daemon/onaccess/rename_tracking.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "daemon/core/scanner_socket.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"

namespace {

// A scan request copy for path with stamp in words 19-20.
DaemonReq *kept_request(const char *path, u64 stamp) {
  // The first word is the message size in bytes, 96 here. The stamp is split low word first, the
  // same layout the tracker reads and rewrites.
  u32 words[24] = {sizeof words, 4};
  words[19] = static_cast<u32>(stamp);
  words[20] = static_cast<u32>(stamp >> 32);
  DaemonIdentity identity;
  // The reference passes to rename_keep_request, which keeps or queues the request, so the tests
  // do not release it themselves.
  return new DaemonReq(nullptr, words, sizeof words, &identity, path, 0, 1, 0);
}

u64 stamp_of(const DaemonReq *request) {
  u32 low = 0;
  u32 high = 0;
  daemon_msg_word(request->Message(), 19, &low);
  daemon_msg_word(request->Message(), 20, &high);
  // high is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return u64{high} << 32 | low;
}

// Path and stamp are compared together because a matching rename rewrites both.
struct Queued {
  std::string path;
  u64 stamp;
  bool operator==(const Queued &o) const { return path == o.path && stamp == o.stamp; }
};

// Found by GoogleTest by its name, so a failed comparison prints as "/a/c/f.txt@100" instead of
// raw bytes.
void PrintTo(const Queued &q, std::ostream *os) { *os << q.path << "@" << q.stamp; }

class RenameTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = run_loop_get(1);
    // A leading zero byte is how Linux marks an abstract socket name, which has no file to delete.
    // The process id keeps simultaneous runs apart.
    const std::string name =
        std::string(1, '\0') + "trov-rename-" + std::to_string(getpid());
    const int fd = sock_listen_unix(name.c_str(), 0600);
    ASSERT_GE(fd, 0);
    queue_ = new CRQueue(new ELoopSocket(fd, 0), 4, 64, [](CRQueue *, long) {},
                         [](CRQueue *, LoopSocket *) {}, nullptr, 2);
    // The tracker queues through this global. While it is null, matched requests are released
    // instead and Drain would find nothing.
    crqueue = queue_;
  }
  void TearDown() override {
    // Everything kept goes: no stamp lies in the window of latest 0.
    rename_clean();
    Drain();
    // Cleared before the reference is dropped, so the tracker cannot reach a queue the fixture has
    // given up.
    crqueue = nullptr;
    queue_->Unref();
    loop_testing::run_one_pass(loop_);
  }
  // What list 0 holds now, taken out.
  std::vector<Queued> Drain() {
    std::vector<Queued> out;
    while (queue_->QueuedCount()) {
      int source = 0;
      auto *request = static_cast<DaemonReq *>(queue_->Dequeue(-1, &source));
      EXPECT_EQ(source, 0);
      // Path and stamp are copied out before Unref, which may free the request.
      out.push_back({request->Text(), stamp_of(request)});
      request->Unref();
    }
    return out;
  }

  ERunLoop *loop_ = nullptr;
  CRQueue *queue_ = nullptr;
};

TEST_F(RenameTracking, KeptRequestsFollowTheRenamesAfterThem) {
  using Renames = std::vector<std::pair<u64, std::pair<const char *, const char *>>>;
  // Each case is one request with renames on either side of it. In the case of the oldest rename,
  // 200 is recorded before 100, yet the request at 50 gets 100, because the list is sorted by
  // stamp and not by arrival.
  const struct {
    const char *name;
    Renames before;  // recorded before the request is kept
    const char *path;
    u64 stamp;
    Renames after;  // recorded after it
    std::vector<Queued> queued;
  } cases[] = {
      {"a later rename rewrites and queues", {}, "/a/b/f.txt", 90, {{100, {"/a/b", "/a/c"}}},
       {{"/a/c/f.txt", 100}}},
      {"a rename at the request's stamp does not", {}, "/a/b/f.txt", 100,
       {{100, {"/a/b", "/a/c"}}}, {}},
      {"nor one before it", {}, "/a/b/f.txt", 110, {{100, {"/a/b", "/a/c"}}}, {}},
      {"a rename already recorded matches at once", {{100, {"/a/b/", "/a/c/"}}}, "/a/b/f.txt", 90,
       {}, {{"/a/c/f.txt", 100}}},
      {"the oldest later rename wins", {{200, {"/a/b", "/a/x"}}, {100, {"/a/b", "/a/c"}}},
       "/a/b/f.txt", 50, {}, {{"/a/c/f.txt", 100}}},
      {"the prefix ends with its slash", {}, "/a/bc/f.txt", 90, {{100, {"/a/b", "/a/c"}}}, {}},
      {"a rename of the root", {}, "/f.txt", 90, {{100, {"", "/mnt"}}}, {{"/mnt/f.txt", 100}}},
  };
  for (const auto &c : cases) {
    for (const auto &r : c.before) rename_record(r.first, r.second.first, r.second.second);
    rename_keep_request(kept_request(c.path, c.stamp));
    for (const auto &r : c.after) rename_record(r.first, r.second.first, r.second.second);
    EXPECT_EQ(Drain(), c.queued) << c.name;
    // A request is either queued or still kept, so an empty expected queue means exactly one is
    // kept.
    EXPECT_EQ(rename_kept_count(), c.queued.empty() ? 1u : 0u) << c.name;
    // All stamps of the cases lie above 1 and so outside this window. The cleaning drops requests
    // and renames alike, and no rename can match in the next case.
    rename_set_latest_stamp(CLIENT_ID_FAC, 1);
    rename_clean();
    ASSERT_EQ(rename_kept_count(), 0u);
  }
}

TEST_F(RenameTracking, CleaningKeepsTheWindowBelowTheLatestStamp) {
  rename_set_latest_stamp(CLIENT_ID_FAC, 10000);
  // The window is 8192 wide and includes both ends: 10000 - 1808 = 8192 stays, 10000 - 1807 = 8193
  // goes. Stamps above the latest, 10001 and 20000, go as well.
  const u64 stamps[] = {1, 1807, 1808, 5000, 10000, 10001, 20000};
  for (u64 stamp : stamps) rename_keep_request(kept_request("/w/f", stamp));
  // These renames match no path here and all lie beyond the latest stamp, so they only give the
  // cleaning renames to drop.
  for (u64 stamp : stamps) rename_record(stamp + 100000, "/none", "/other");
  rename_clean();
  EXPECT_EQ(rename_kept_count(), 3u) << "1808, 5000 and 10000 stay";
  // The renames of the window rewrite the requests that stayed.
  rename_record(9000, "/w", "/v");
  // 1808 and 5000 come before the rename at 9000. They leave in the order they were kept, both now
  // carrying the rename's stamp.
  EXPECT_EQ(Drain(), (std::vector<Queued>{{"/v/f", 9000}, {"/v/f", 9000}}));
  EXPECT_EQ(rename_kept_count(), 1u) << "10000 is after the rename";
}

TEST_F(RenameTracking, OnlyTheOnAccessAgentsStampedRequestsMoveTheLatestStamp) {
  rename_set_latest_stamp(CLIENT_ID_FAC, 5000);
  rename_set_latest_stamp(0x2000101, 0);
  rename_set_latest_stamp(0x2000101, 9);
  rename_set_latest_stamp(CLIENT_ID_FAC, 0);
  EXPECT_EQ(rename_latest_stamp(), 5000u);
  // 4999 tells the two outcomes apart: it is inside the window of 5000, but had the other client's
  // 9 been taken, it would lie above the latest stamp and be dropped.
  rename_keep_request(kept_request("/k/f", 4999));
  rename_clean();
  EXPECT_EQ(rename_kept_count(), 1u) << "another client's request does not empty the list";
  rename_set_latest_stamp(CLIENT_ID_FAC, 6000);
  EXPECT_EQ(rename_latest_stamp(), 6000u);
}

// The slash keeps "/a/b" from matching "/a/bc", and "" becomes the root, which starts any absolute
// path.
TEST(RenameDirPrefix, EndsWithOneSlash) {
  EXPECT_EQ(rename_dir_prefix("/a/b"), "/a/b/");
  EXPECT_EQ(rename_dir_prefix("/a/b/"), "/a/b/");
  EXPECT_EQ(rename_dir_prefix(""), "/");
}

}  // namespace
