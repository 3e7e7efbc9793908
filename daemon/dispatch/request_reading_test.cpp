/*
 * Drives the connection's read path over a local connection whose far end the test holds, then
 * takes the parsed requests off the queue and checks them. Each test feeds raw frames, triggers
 * the read itself, and calls Take, which gives null when nothing complete is waiting. Log settings
 * and the recorded events are process-wide, so the fixture saves, replaces and restores the former
 * and clears the latter before each test. Every request taken is released with Unref.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/dispatch/scanner_testing.h"
#include "platform/qor_socket.h"

namespace {

using namespace scanner_testing;

// Replaces the settings snapshot by one built over doc.
void rebuild_settings(const char *doc) {
  cecfg_snapshot_teardown();
  fake_engine::Reset(json_loads(doc, 0, nullptr));
  // The RPC daemon exists only around the build, so the helper can be called repeatedly, as the
  // detached-scan test does.
  rpc_daemon_create("TROV", nullptr, nullptr);
  cecfg_snapshot_build();
  rpc_api_destroy();
}

class RequestReading : public testing::Test {
 protected:
  void SetUp() override {
    event_log_init();
    saved_log_ = log_zorvs_s;
    log_zorvs_s.stderr_enabled = 0;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.app_id = 0;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    log_zorvs_s.record_callback = keep_record;
    // Clearing under the mutex makes event counts start from zero in each test.
    std::lock_guard<std::mutex> hold(events().mutex);
    events().seen.clear();
  }
  void TearDown() override {
    // A test that closes the peer itself must set peer_ back to -1, or this would close the number
    // a second time.
    if (peer_ >= 0) close(peer_);
    log_zorvs_s = saved_log_;
  }

  // Writes bytes (with fd riding along unless -1) and lets the connection read.
  void Feed(const std::string &bytes, int fd = -1) {
    // A failed assertion here returns from Feed only: the read is skipped, but the calling test
    // carries on.
    if (fd < 0) {
      ASSERT_TRUE(write_all(peer_, bytes));
    } else {
      ASSERT_EQ(qor_socket_send_fd(peer_, bytes.data(), bytes.size(), 0, fd),
                static_cast<ssize_t>(bytes.size()));
    }
    con_->OnReadable();
  }

  event_log_settings saved_log_{};
  LocalQueue local_;
  int peer_ = -1;
  // Must stay declared after local_ and peer_: members initialise in declaration order, and a
  // later peer_ would overwrite the descriptor stored by Add with -1.
  DaemonCon *con_ = local_.Add(&peer_);
};

TEST_F(RequestReading, MessagesOfOneReadGetConsecutiveNumbers) {
  Feed(frame({0, 1, 1, kCliId, 0, 0}) + frame({0, 1, 2, kCliId, 0, 0}) +
       frame({0, 1, 3, kCliId, 0, 0}).substr(0, 20));
  DaemonReq *first = local_.Take();
  DaemonReq *second = local_.Take();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(local_.Take(), nullptr);  // the half message waits
  EXPECT_EQ(first->Handle(), 1u);
  EXPECT_EQ(second->Sequence(), first->Sequence() + 1);
  // Resumes at byte 20, exactly where the first feed cut the third frame.
  Feed(frame({0, 1, 3, kCliId, 0, 0}).substr(20));
  DaemonReq *third = local_.Take();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->Handle(), 3u);
  EXPECT_EQ(third->Sequence(), second->Sequence() + 1);
  for (DaemonReq *r : {first, second, third}) r->Unref();
}

TEST_F(RequestReading, DescriptorFlagTakesThePassedDescriptorOrNone) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  Feed(frame({0, 2 | IPC_MSG_FD_FLAG, 1, kCliId, 0, 0}), pipe_fds[0]);
  // Passing a descriptor duplicates it, so the request's own copy must still read the pipe after
  // this one is closed.
  close(pipe_fds[0]);
  DaemonReq *with = local_.Take();
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(with->Type(), 2u);
  ASSERT_GE(with->Fd(), 0);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(with->Fd(), &c, 1), 1);
  with->Unref();

  Feed(frame({0, 3 | IPC_MSG_FD_FLAG, 2, kCliId, 0, 0}));
  DaemonReq *without = local_.Take();
  ASSERT_NE(without, nullptr);
  // The flag bit is stripped from the type even when no descriptor arrived.
  EXPECT_EQ(without->Type(), 3u);
  EXPECT_EQ(without->Fd(), -1);
  EXPECT_EQ(count_events(0x1510007B, "NOFD"), 1);
  without->Unref();
  // More of them within the minute: no more events.
  for (u32 handle = 3; handle < 20; ++handle) {
    Feed(frame({0, 3 | IPC_MSG_FD_FLAG, handle, kCliId, 0, 0}));
    DaemonReq *again = local_.Take();
    ASSERT_NE(again, nullptr);
    again->Unref();
  }
  EXPECT_EQ(count_events(0x1510007B, "NOFD"), 1);
  close(pipe_fds[1]);
}

struct CountingCallback : DaemonConCloseCallback {
  explicit CountingCallback(int *runs) : runs(runs) {}
  void OnClose(DaemonCon *, CRQueue *) override { ++*runs; }
  bool Matches(const void *) override { return false; }
  int *runs;
};

TEST_F(RequestReading, ClosedConnectionLivesUntilItsLastRequestGoes) {
  int runs = 0;
  con_->AddCloseCallback(new CountingCallback(&runs));
  Feed(frame({0, 1, 1, kCliId, 0, 0}) + frame({0, 27, 2, kCliId, 0, 0}));
  EXPECT_EQ(local_.Queue()->QueuedCount(), 2u);
  close(peer_);
  peer_ = -1;
  // Our own reference keeps con_ valid for the checks after the queue has dropped it.
  con_->Ref();
  con_->OnReadable();
  crqueue_release_closed();  // as the loop's next pass does
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(local_.Queue()->ConnectionCount(), 0u);
  EXPECT_EQ(con_->RefCount(), 3);  // ours and the two requests'
  DaemonReq *ping = local_.Take();
  DaemonReq *unknown = local_.Take();
  // Answers to a closed client go nowhere.
  dispatch_request(-1, ping, nullptr, nullptr);
  dispatch_request(-1, unknown, nullptr, nullptr);
  ping->Unref();
  unknown->Unref();
  EXPECT_EQ(con_->RefCount(), 1);
  // A second run must find nothing left to call, so the count stays at 1.
  con_->RunCloseCallbacks(local_.Queue());
  EXPECT_EQ(runs, 1);
  con_->Unref();
}

TEST_F(RequestReading, DetachedScanLeavesItsConnectionButKeepsWhoSentIt) {
  std::vector<u32> words(23, 0);
  words[1] = 4;
  words[3] = 0x2000114;
  words[6] = 0x1000;
  // With scanning switched off, or without a profile for the agent, the
  // read thread would answer it at once.
  rebuild_settings(R"({"daemon": {"settings": {"global_scanner": {"enabled": 1}}},
      "plugins": {"fac": {"profile": {"name": "fac",
                                      "settings": {"action_av": {"action": 0}}}}}})");
  Feed(frame(words));
  // Settings are needed only during the read; resetting them before the assertions keeps an early
  // return from leaking them into later tests.
  rebuild_settings("{}");
  DaemonReq *scan = local_.Take();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->Con(), nullptr);
  const DaemonIdentity identity = scan->Identity();
  // Both ends of the connection belong to this process, so the sender's identity is our own.
  EXPECT_EQ(identity.uid, getuid());
  EXPECT_EQ(identity.pid, getpid());
  ASSERT_NE(identity.kind, nullptr);
  EXPECT_STREQ(identity.kind->name, "fac");
  scan->Unref();
}

}  // namespace
