// The update manager queue and the update requests through real client
// connections identified as the GUI and "ctl": the task status messages
// (122) in order with one idle marker per burst, the progress messages (5)
// and who gets them, the rollback's pause end, and the requests' answers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <climits>
#include <thread>

#include "daemon/core/client_kinds.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/update/requests/update_queue.h"
#include "daemon/update/requests/update_requests.h"
#include "daemon/update/update_lock.h"
#include "daemon/update/update_progress.h"
#include "platform/lasterr.h"

namespace {

using core_requests_testing::message;
using core_requests_testing::header_of;
using core_requests_testing::word;
using core_requests_testing::words;

// Sends update, rollback, resume and progress requests through real socket pairs and checks both
// the calls that reach the engine and the messages each client gets. The fixture swaps the queue's
// operations for fakes that record into a Calls object, and installs its own request queue with
// three clients. Handlers run their tasks on the test's thread, so the recorded calls can be
// checked as soon as a handler returns. Messages to clients arrive only when a read helper runs a
// pass of the loop.
constexpr i64 kNow = 1700000000;

// Whether the message carries text (the error record's "Reason"), in
// UTF-8 or UTF-16.
bool holds(const std::vector<u8> &bytes, const std::string &text) {
  // A zero byte after each character gives the little-endian UTF-16 form of ASCII text: "UP"
  // becomes 55 00 50 00.
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  const std::string all(bytes.begin(), bytes.end());
  return all.find(text) != std::string::npos || all.find(wide) != std::string::npos;
}

// Record of what the fakes were asked to do, along with the results they should give. The rc and
// error fields are set by a test before it sends its request.
struct Calls {
  std::vector<std::vector<int>> updates;  // tag, clear, override
  std::vector<u32> rollback_ends;
  int resumes = 0;
  int reloads = 0;
  int rollback_rc = 0;
  u32 rollback_error = 0;
  int resume_rc = 0;
  // Runs inside the next fake update, which lets a test send requests while a task is in progress.
  std::function<void()> during_update;
};
// The fakes are plain function pointers and cannot capture, so they reach the running test's
// record through this global. It is valid only between SetUp and TearDown.
Calls *calls = nullptr;

const UpdateQueueOps kFakes = {
    [](int, int tag, int clear, int override_interval) {
      calls->updates.push_back({tag, clear, override_interval});
      if (calls->during_update) {
        // The hook is copied out and cleared before the call, so it fires once: updates it queues
        // run through this same fake and must not start it again.
        auto hook = calls->during_update;
        calls->during_update = nullptr;
        hook();
      }
      return 0;
    },
    [](u32 end) {
      calls->rollback_ends.push_back(end);
      // Sets the last error only on failure, as the real operation promises, since the rollback
      // task clears it beforehand and reads it after a non-zero return.
      if (calls->rollback_rc) qor_lasterr_set(QOR_KIND_OWN, static_cast<int>(calls->rollback_error));
      return calls->rollback_rc;
    },
    []() {
      ++calls->resumes;
      if (calls->resume_rc) qor_lasterr_set(QOR_KIND_OWN, 0x7003);
      return calls->resume_rc;
    },
    []() { ++calls->reloads; },
    []() -> i64 { return kNow; },
};

// A request queue whose loop runs only when the test reads, standing as
// the process's queue, with a GUI, a "ctl" and a plain client.
class UpdateQueue : public ::testing::Test {
 protected:
  // One connection as seen from both ends: con is the daemon's side, peer is the socket the test
  // reads. Whole messages already read but not yet handed out wait in pending.
  struct Client {
    DaemonCon *con = nullptr;
    int peer = -1;
    std::vector<std::vector<u8>> pending;
  };

  void SetUp() override {
    calls = &calls_;
    saved_ = update_queue_ops();
    update_queue_ops_set(kFakes);
    loop_ = run_loop_get(1);
    // The leading zero byte is how Linux marks an abstract socket name, which leaves no file
    // behind, and the process id keeps parallel test processes from colliding.
    const std::string name = std::string(1, '\0') + "trov-update-queue-" + std::to_string(getpid());
    const int fd = sock_listen_unix(name.c_str(), 0600);
    ASSERT_GE(fd, 0);
    queue_ = new CRQueue(new ELoopSocket(fd, 0), 16, 64, [](CRQueue *, long) {},
                         [](CRQueue *, LoopSocket *) {}, nullptr, 2);
    crqueue = queue_;
    Open(&gui_, CLIENT_ID_GUI);
    Open(&ctl_, CLIENT_ID_CTL);
    Open(&plain_, 0);
  }
  void TearDown() override {
    // The global is cleared first so that nothing can reach the queue while its connections are
    // being taken away.
    crqueue = nullptr;
    for (Client *c : {&gui_, &ctl_, &plain_}) {
      close(c->peer);
      queue_->RemoveConnection(c->con);
    }
    queue_->Unref();
    loop_testing::run_one_pass(loop_);
    update_queue_ops_set(saved_);
    calls = nullptr;
  }
  void Open(Client *client, u32 kind) {
    int fds[2];
    // Non-blocking, because Next reads until read() fails; on a blocking socket that last read
    // would hang the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    client->con = DaemonCon::Create(fds[0]);
    client->peer = fds[1];
    queue_->AddConnection(client->con);
    // Kind 0 leaves the client without a kind or group, which makes it the plain one.
    if (!kind) return;
    ASSERT_TRUE(client->con->SetKind(client_kind_find(kind)));
    if (kind == CLIENT_ID_GUI) client->con->MarkGui();
    queue_->JoinGroup(kind, client->con);
  }
  // The next whole message waiting for client, empty when none.
  std::vector<u8> Next(Client &client) {
    // The loop and the socket are touched only when no parsed message is left, so one read can
    // serve several calls.
    if (client.pending.empty()) {
      loop_testing::run_one_pass(loop_);
      std::string bytes;
      char chunk[4096];
      for (ssize_t n; (n = read(client.peer, chunk, sizeof chunk)) > 0;) bytes.append(chunk, n);
      size_t at = 0;
      while (at + 4 <= bytes.size()) {
        u32 size = 0;
        memcpy(&size, bytes.data() + at, 4);
        // Each message starts with its own size. A size below the 24-byte header would stall or
        // misalign the walk, so it ends the parsing, as does a message that is not complete.
        if (size < 24 || at + size > bytes.size()) break;
        client.pending.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
        at += size;
      }
    }
    if (client.pending.empty()) return {};
    std::vector<u8> out = client.pending.front();
    client.pending.erase(client.pending.begin());
    return out;
  }
  // The task status messages waiting for client: {kind, state}.
  std::vector<std::pair<u32, u32>> Statuses(Client &client) {
    std::vector<std::pair<u32, u32>> out;
    // Drains everything waiting for the client and drops other types. Progress messages to the
    // same client are lost, which is why tests read statuses from the GUI and progress from ctl.
    for (std::vector<u8> m; !(m = Next(client)).empty();)
      if (word(m, 1) == 122) out.emplace_back(word(m, 6), word(m, 7));
    return out;
  }
  // The next progress message (5) waiting for client, empty when none.
  std::vector<u8> Progress(Client &client) {
    // Stops at the first progress message and drops what came before it, status messages included;
    // later ones stay for the next call.
    for (std::vector<u8> m; !(m = Next(client)).empty();)
      if (word(m, 1) == 5) return m;
    return {};
  }

  Calls calls_;
  UpdateQueueOps saved_{};
  ERunLoop *loop_ = nullptr;
  CRQueue *queue_ = nullptr;
  Client gui_, ctl_, plain_;
};

TEST_F(UpdateQueue, TwoUpdatesBackToBackRunOnOneThreadWithOneIdleMarker) {
  std::atomic<bool> second_returned{false};
  // The second request comes from another thread while the first update is still running. The join
  // returns only if that request is merely queued: if it waited for the running task, the two
  // would block each other.
  calls_.during_update = [&] {
    std::thread second([&] {
      const std::vector<u8> request = message({0, 5, 1, 0, 0, 0, 7, 0, 1, 0});
      update_start_request(plain_.con, header_of(request));
      second_returned = true;
    });
    second.join();
  };
  const std::vector<u8> first = message({0, 5, 1, 0, 0, 0, 3, 0, 0, 1});
  update_start_request(plain_.con, header_of(first));
  EXPECT_TRUE(second_returned.load());
  // Words 6, 8 and 9 of each request arrive as tag, clear and override; word 7 is the identifier
  // offset, zero here. The second request clears the caches.
  EXPECT_EQ(calls_.updates, (std::vector<std::vector<int>>{{3, 0, 1}, {7, 1, 0}}));
  // Each pair is kind and state: 2 for started, 0 for done. Kind 0 shows up once, after both
  // updates.
  EXPECT_EQ(Statuses(gui_), (std::vector<std::pair<u32, u32>>{
                                   {1, 2}, {1, 0}, {1, 2}, {1, 0}, {0, 2}, {0, 0}}));
}

// While a run goes on, a requester's plain requests wait as one run (the
// test's connections are all one user's); a run that clears the caches is
// its own.
TEST_F(UpdateQueue, ARequesterHasOneWaitingRunThatLaterRequestsJoin) {
  calls_.during_update = [&] {
    const std::vector<std::vector<u32>> requests = {
        {0, 5, 1, 0, 0, 0, 7, 0, 0, 0},
        {0, 5, 1, 0, 0, 0, 8, 0, 0, 1},
        {0, 5, 1, 0, 0, 0, 9, 0, 0, 0},
        {0, 5, 1, 0, 0, 0, 10, 0, 1, 0},
    };
    // Request 7 waits. Request 8 joins it and brings override 1; request 9 comes from the GUI but
    // the same user, so it joins too, and its zero override changes nothing. Request 10 clears the
    // caches and is queued on its own.
    DaemonCon *senders[] = {plain_.con, plain_.con, gui_.con, ctl_.con};
    for (size_t i = 0; i < requests.size(); ++i) {
      const std::vector<u8> request = message(requests[i]);
      update_start_request(senders[i], header_of(request));
    }
  };
  const std::vector<u8> first = message({0, 5, 1, 0, 0, 0, 3, 0, 0, 0});
  update_start_request(plain_.con, header_of(first));
  EXPECT_EQ(calls_.updates, (std::vector<std::vector<int>>{{3, 0, 0}, {7, 0, 1}, {10, 1, 0}}));
  // Once the waiting run has started, the next request waits anew.
  update_start_request(plain_.con, header_of(first));
  // Three updates ran before; this request starts a fourth because no run is waiting any more.
  EXPECT_EQ(calls_.updates.size(), 4u);
}

TEST_F(UpdateQueue, AResumeQueuesTheFollowUpUpdateWithTheIntervalOverride) {
  const std::vector<u8> request = message({0, 78, 1, 0, 0, 0});
  update_resume_request(plain_.con, header_of(request));
  EXPECT_EQ(calls_.resumes, 1);
  // The follow-up has tag 0, no cache clearing and override 1, and it runs before the resume
  // request returns.
  EXPECT_EQ(calls_.updates, (std::vector<std::vector<int>>{{0, 0, 1}}));
  EXPECT_EQ(Statuses(gui_), (std::vector<std::pair<u32, u32>>{
                                   {3, 2}, {3, 0}, {1, 2}, {1, 0}, {0, 2}, {0, 0}}));
  const std::vector<u8> progress = Progress(ctl_);
  EXPECT_EQ(word(progress, 6), UPDATE_PHASE_FINISHED);
}

// The pause end the engine gets and the progress the clients see.
TEST_F(UpdateQueue, RollbackPauseEnds) {
  struct Row {
    const char *name;
    i64 duration;
    int rc;
    u32 error;
    u32 engine_end;
    u32 phase;
    u64 value3;
    u32 state;
  };
  const u32 now = static_cast<u32>(kNow);
  // Engine ends are 32 bits, progress ends 64: 3600 seconds gives 1700003600 in both, while a
  // missing or overflowing end is 0xFFFFFFFF for the engine and LLONG_MAX for the clients. Error
  // 0x7002 still counts as success, with phase 5 and state 0; 0x7001 gives phase 2 and state 1.
  const Row rows[] = {
      {"without end", -1, 0, 0, 0xFFFFFFFFu, 5, static_cast<u64>(LLONG_MAX), 0},
      {"a duration", 3600, 0, 0, now + 3600, 5, static_cast<u64>(kNow + 3600), 0},
      {"zero: until now", 0, 0, 0, now, 5, static_cast<u64>(kNow), 0},
      {"past 32 bits: no end", LLONG_MAX - 5, 0, 0, 0xFFFFFFFFu, 5, static_cast<u64>(LLONG_MAX), 0},
      {"already paused", 60, -1, 0x7002, now + 60, 5, static_cast<u64>(kNow + 60), 0},
      {"no backup", 60, -1, 0x7001, now + 60, 2, static_cast<u64>(kNow + 60), 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    calls_.rollback_ends.clear();
    calls_.reloads = 0;
    calls_.rollback_rc = row.rc;
    calls_.rollback_error = row.error;
    // The signed duration travels as two unsigned words, low first, so -1 is sent as 0xFFFFFFFF
    // twice.
    const u64 d = static_cast<u64>(row.duration);
    const std::vector<u8> request =
        message({0, 77, 1, 0, 0, 0, static_cast<u32>(d), static_cast<u32>(d >> 32)});
    update_rollback_request(plain_.con, header_of(request));
    EXPECT_EQ(calls_.rollback_ends, std::vector<u32>{row.engine_end});
    // The modules are reloaded only when the rollback ends as stopped; a failed one leaves them
    // alone.
    EXPECT_EQ(calls_.reloads, row.phase == 5 ? 1 : 0);
    const std::vector<u8> progress = Progress(ctl_);
    EXPECT_EQ(word(progress, 6), row.phase);
    // Words 9 and 10 are the low and high half of the pause end, present in the failed message as
    // well.
    EXPECT_EQ(word(progress, 9) | static_cast<u64>(word(progress, 10)) << 32, row.value3);
    if (row.phase == 2) {
      EXPECT_EQ(word(progress, 7), row.error);
      EXPECT_EQ(word(progress, 13), upd_error_to_message(row.error));
    } else {
      // The "already paused" row also carries the text for 0x7000, not for the 0x7002 the engine
      // set.
      EXPECT_EQ(word(progress, 13), upd_error_to_message(0x7000));
    }
    EXPECT_EQ(Statuses(gui_),
              (std::vector<std::pair<u32, u32>>{{2, 2}, {2, row.state}, {0, 2}, {0, 0}}));
  }
}

TEST_F(UpdateQueue, ProgressGoesToCtlClientsOnlyForTheirPhases) {
  start_update_callback(100, 1);
  downloaded_size_callback("engine.zup", 60);
  downloaded_size_callback("archives.zup", 60);
  std::vector<u8> first = Progress(gui_);
  // Words 6 to 8 are phase, bytes so far and total. Sizes add up across files: 60 of 100, then
  // 120, at which point the total is raised to 120 as well.
  EXPECT_EQ(words(first, 6, 3), (std::vector<u32>{3, 60, 100}));
  std::vector<u8> second = Progress(gui_);
  EXPECT_EQ(words(second, 6, 3), (std::vector<u32>{3, 120, 120})) << "never above the total";
  // The fixed part is 14 words, 56 bytes, and the text begins right after it.
  EXPECT_EQ(word(second, 11), 56u);
  EXPECT_GT(second.size(), 56u);
  start_update_callback(10, 2);
  downloaded_size_callback("x", 1);
  // The second argument of the start call selects the phase: 1 gave phase 3 above, 2 gives phase
  // 4.
  EXPECT_EQ(word(Progress(gui_), 6), 4u);

  update_progress_notify(UPDATE_PHASE_FAILED, 4353, 0, 0, 4353, nullptr, 9);
  // The ctl client saw none of the download phases: its next one is this.
  const std::vector<u8> failed = Progress(ctl_);
  EXPECT_EQ(words(failed, 6, 2), (std::vector<u32>{2, 4353}));
  EXPECT_EQ(word(failed, 12), 9u);
  EXPECT_EQ(word(failed, 13), upd_error_to_message(4353));

  // Request 21 answers the stored record to the asker alone.
  const std::vector<u8> ask = message({0, 21, 0x55, 0, 0, 0});
  update_progress_request(plain_.con, header_of(ask));
  const std::vector<u8> answer = Next(plain_);
  EXPECT_EQ(words(answer, 1, 2), (std::vector<u32>{5, 0x55}));
  EXPECT_EQ(words(answer, 6, 2), (std::vector<u32>{2, 4353}));
  // The 9 passed with the notification reached the ctl client in this word, but the answer built
  // from the stored record has 0 here.
  EXPECT_EQ(word(answer, 12), 0u);
  EXPECT_EQ(word(Progress(gui_), 6), 2u);
}

TEST_F(UpdateQueue, ShortAndRefusedRequests) {
  // Nine words are 36 bytes, under the 40 an update needs, and the request is dropped without an
  // answer. The rollback below has 28 of its 32 bytes and gets an error reply instead.
  const std::vector<u8> short_update = message({0, 5, 1, 0, 0, 0, 1, 0, 0});
  update_start_request(plain_.con, header_of(short_update));
  EXPECT_TRUE(calls_.updates.empty());
  EXPECT_TRUE(Next(plain_).empty());

  const std::vector<u8> short_rollback = message({0, 77, 2, 0, 0, 0, 5});
  update_rollback_request(plain_.con, header_of(short_rollback));
  std::vector<u8> bytes = Next(plain_);
  auto reply = core_requests_testing::error_reply(bytes);
  EXPECT_EQ(reply.event_id, 0x1510007Bu);
  EXPECT_TRUE(holds(bytes, "UPDATEROLLBACK"));
  EXPECT_TRUE(calls_.rollback_ends.empty());

  // Both backup configuration requests are refused even when well formed, each with its own name
  // as the reason.
  for (u32 type : {80u, 81u}) {
    const std::vector<u8> request = message({0, type, 3, 0, 0, 0});
    if (type == 80)
      upd_backup_get_config_request(plain_.con, header_of(request));
    else
      upd_backup_set_config_request(plain_.con, header_of(request));
    bytes = Next(plain_);
    reply = core_requests_testing::error_reply(bytes);
    EXPECT_EQ(reply.type, type);
    EXPECT_EQ(reply.event_id, 0x1510007Bu);
    EXPECT_TRUE(holds(bytes, type == 80 ? "UPD_BACKUP_GET_CONFIG" : "UPD_BACKUP_SET_CONFIG"));
  }
}

}  // namespace
