#include "daemon/core/request_queue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/scanner_socket.h"
#include "ipc/io_watch.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"
#include "platform/event_log.h"

namespace {

constexpr u32 kGui = 0x200010F;
constexpr u32 kFac = 0x2000114;

class TestReq : public Req {
 public:
  TestReq(LoopSocket *connection, int value) : Req(connection), value(value) {}
  const int value;
};

int value_of(Req *request) { return static_cast<TestReq *>(request)->value; }

// What the queue's callbacks saw; they run on the loop thread.
struct Seen {
  std::mutex mutex;
  std::vector<LoopSocket *> accepted;
  std::vector<std::string> lines;
  std::atomic<int> stops{0};
  // The peer the next accepted connections are counted for.
  std::atomic<uid_t> peer{0};
  std::atomic<bool> administers{true};
  // Whether the requests read count against the peer's shares.
  std::atomic<bool> bounded{false};
};
Seen *seen;

long keep_line(const char *text) {
  std::lock_guard<std::mutex> hold(seen->mutex);
  seen->lines.emplace_back(text);
  return 0;
}

void on_accept(CRQueue *queue, long fd) {
  LoopSocket *connection = new ELoopSocket(fd, LOOP_SOCKET_CONNECTED);
  {
    std::lock_guard<std::mutex> hold(seen->mutex);
    seen->accepted.push_back(connection);
  }
  queue->AddConnection(connection, seen->peer, seen->administers);
}

// Each byte received is one request for the list it names ('0' or '1').
void on_read(CRQueue *queue, LoopSocket *connection) {
  if (connection->IsClosed()) {
    queue->RemoveConnection(connection);
    return;
  }
  buffer *in = connection->ReadBuffer();
  const std::string bytes(BufferData(in), BufferLength(in));
  BufferConsume(in, bytes.size(), 0);
  for (char c : bytes) {
    auto *request = new TestReq(connection, c);
    if (seen->bounded) request->SetBoundedUser(seen->peer);
    queue->Enqueue(request, c == '1' ? 1 : 0, false);
  }
}

void on_stop() { ++seen->stops; }

bool reading(LoopSocket *socket) {
  return static_cast<ELoopSocket *>(socket)->Watch()->Mask() & EIO_EPOLL_READ;
}

// A safety net against a hung test, never a measurement.
template <typename Condition>
bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RequestQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    seen = &seen_;
    event_log_init();
    saved_log_ = log_zorvs_s;
    log_zorvs_s.stderr_enabled = 0;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    log_zorvs_s.text_callback = keep_line;
    run_loop_set_use_epoll(true);
    loop_ = run_loop_get(1);
    static int counter = 0;
    // Abstract names are shared by the network namespace: one per test.
    name_ = std::string(1, '\0') + "trov-crqueue-" + std::to_string(getpid()) + "-" +
            std::to_string(counter++);
    const int fd = sock_listen_unix(name_.c_str(), 0666);
    ASSERT_GE(fd, 0);
    listener_ = new ELoopSocket(fd, 0);
  }

  void TearDown() override {
    if (thread_.joinable()) {
      loop_->Stop();
      thread_.join();
    }
    for (int fd : clients_) close(fd);
    if (queue_) {
      while (queue_->QueuedCount()) queue_->ReleaseRequest(queue_->Dequeue(-1, &source_));
      queue_->Unref();
    }
    loop_testing::run_one_pass(loop_);
    log_zorvs_s = saved_log_;
  }

  void MakeQueue(u32 max_connections, u32 max_requests) {
    queue_ = new CRQueue(listener_, max_connections, max_requests, on_accept, on_read, on_stop, 2);
  }
  void StartLoop() {
    thread_ = std::thread([this] { loop_->Run(); });
    loop_testing::wait_running(loop_);
  }

  // A connected client socket, or -1.
  int Connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name_.data(), name_.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    clients_.push_back(fd);
    return fd;
  }
  void CloseClient(int fd) {
    close(fd);
    clients_.erase(std::find(clients_.begin(), clients_.end(), fd));
  }

  size_t Accepted() {
    std::lock_guard<std::mutex> hold(seen_.mutex);
    return seen_.accepted.size();
  }
  LoopSocket *AcceptedAt(size_t i) {
    std::lock_guard<std::mutex> hold(seen_.mutex);
    return seen_.accepted.at(i);
  }
  int Lines(const std::string &line) {
    std::lock_guard<std::mutex> hold(seen_.mutex);
    return static_cast<int>(std::count(seen_.lines.begin(), seen_.lines.end(), line));
  }

  Seen seen_;
  event_log_settings saved_log_{};
  ERunLoop *loop_ = nullptr;
  std::string name_;
  LoopSocket *listener_ = nullptr;
  CRQueue *queue_ = nullptr;
  std::thread thread_;
  std::vector<int> clients_;
  int source_ = 0;
};

TEST_F(RequestQueueTest, AcceptingPausesAtTheConnectionLimitAndResumesWhenOneCloses) {
  MakeQueue(192, 1000);
  StartLoop();
  std::vector<int> clients;
  for (int i = 0; i < 192; ++i) clients.push_back(Connect());
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 192; }));
  EXPECT_TRUE(queue_->AcceptingPaused());
  EXPECT_FALSE(reading(listener_));
  EXPECT_EQ(Lines("CRQueue: Num connection reach max 192"), 1);

  // Waits in the backlog until a slot frees.
  ASSERT_GE(Connect(), 0);
  EXPECT_EQ(Accepted(), 192u);
  CloseClient(clients[0]);
  ASSERT_TRUE(wait_until([&] { return Accepted() == 193 && queue_->ConnectionCount() == 192; }));
  EXPECT_TRUE(queue_->AcceptingPaused());
  EXPECT_EQ(Lines("CRQueue: Num connection reach max 192"), 2);
}

// Whether the server closed the client's connection (reads end of stream).
// Whether the server closed the client's connection: end of stream within
// a safety net against a hung test.
bool closed_by_server(int fd) {
  pollfd watch{fd, POLLIN, 0};
  char byte;
  return poll(&watch, 1, 30000) == 1 && read(fd, &byte, 1) == 0;
}

TEST_F(RequestQueueTest, UsersThatDoNotAdministerHoldOnlyTheirShare) {
  MakeQueue(192, 1000);
  StartLoop();
  const std::string refused_1000 =
      "CRQueue: Connection of uid 1000 closed, over its share of 16 connections";
  seen_.administers = false;
  std::vector<int> users;
  for (uid_t uid = 1000; uid < 1006; ++uid) {
    seen_.peer = uid;
    for (int i = 0; i < 16; ++i) users.push_back(Connect());
    ASSERT_TRUE(wait_until([&] { return Accepted() == users.size(); }));
  }
  ASSERT_EQ(queue_->SharedConnectionCount(), 96u);

  // Over a user's own share, then over all users' half: closed at once,
  // reported once per user.
  for (uid_t uid : {1000u, 1000u, 1006u}) {
    seen_.peer = uid;
    const int extra = Connect();
    ASSERT_TRUE(closed_by_server(extra)) << "uid " << uid;
    CloseClient(extra);
  }
  EXPECT_EQ(Lines(refused_1000), 1);
  EXPECT_EQ(Lines("CRQueue: Connection of uid 1006 closed, over its share of 16 connections"), 1);
  EXPECT_EQ(queue_->ConnectionCount(), 96u);

  // The other half stays for the administering clients.
  seen_.administers = true;
  seen_.peer = 0;
  for (int i = 0; i < 96; ++i) Connect();
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 192; }));
  EXPECT_TRUE(queue_->AcceptingPaused());

  // Closing the users' connections gives their shares back.
  for (int fd : users) CloseClient(fd);
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 96; }));
  EXPECT_EQ(queue_->SharedConnectionCount(), 0u);
  EXPECT_FALSE(queue_->AcceptingPaused());
  seen_.administers = false;
  seen_.peer = 1000;
  const int again = Connect();
  ASSERT_TRUE(wait_until([&] { return queue_->SharedConnectionCount() == 1; }));
  CloseClient(again);
}

TEST_F(RequestQueueTest, ReadingPausesAboveTheRequestLimitUntilHalfIsLeft) {
  MakeQueue(192, 8);
  StartLoop();
  const int client = Connect();
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 1; }));
  ASSERT_EQ(write(client, "000000001", 9), 9);
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedCount() == 9; }));
  EXPECT_TRUE(queue_->ReadingPaused());
  EXPECT_FALSE(reading(AcceptedAt(0)));
  EXPECT_EQ(Lines("CRQueue: Num request reach max 8"), 1);

  // A client accepted now cannot get round the limit.
  Connect();
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 2; }));
  EXPECT_FALSE(reading(AcceptedAt(1)));

  // No line per request while above the limit.
  for (int i = 0; i < 20; ++i) queue_->Enqueue(new TestReq(nullptr, i), 0, false);
  EXPECT_EQ(Lines("CRQueue: Num request reach max 8"), 1);

  while (queue_->QueuedCount() > 5) queue_->ReleaseRequest(queue_->Dequeue(0, nullptr));
  EXPECT_TRUE(queue_->ReadingPaused());
  queue_->ReleaseRequest(queue_->Dequeue(-1, &source_));
  EXPECT_EQ(queue_->QueuedCount(), 4u);
  EXPECT_FALSE(queue_->ReadingPaused());
  EXPECT_TRUE(reading(AcceptedAt(0)));
  EXPECT_TRUE(reading(AcceptedAt(1)));
}

// A client outside the users' bounds, as root, sending without waiting:
// its connection is read no further than its waiting requests allow, so
// the replies it is owed stay within what its connection may keep unsent.
TEST_F(RequestQueueTest, EveryClientsConnectionStopsBeingReadWhileItsRequestsWait) {
  MakeQueue(192, 1000);
  CRQueueUserBounds bounds;
  bounds.queued_per_connection = 4;
  queue_->SetUserBounds(bounds);
  StartLoop();
  const int client = Connect();
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 1; }));
  LoopSocket *connection = AcceptedAt(0);
  ASSERT_EQ(write(client, "000000", 6), 6);
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedCount() == 6 && !reading(connection); }));
  ASSERT_EQ(write(client, "00", 2), 2);
  // Four taken, counted rather than watched: the loop may read again meanwhile.
  for (int taken = 0; taken < 4; ++taken) queue_->ReleaseRequest(queue_->Dequeue(0, nullptr));
  // Read again at half the bound: the two waiting bytes bring it back.
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedCount() == 4 && !reading(connection); }));
  while (queue_->QueuedCount()) queue_->ReleaseRequest(queue_->Dequeue(0, nullptr));
  EXPECT_TRUE(wait_until([&] { return reading(connection); }));
  EXPECT_FALSE(queue_->ReadingPaused());
}

TEST_F(RequestQueueTest, ABoundedConnectionStopsBeingReadWhileItsRequestsOrRepliesWait) {
  MakeQueue(192, 1000);
  CRQueueUserBounds bounds;
  bounds.queued_per_connection = 4;
  queue_->SetUserBounds(bounds);
  StartLoop();
  seen_.bounded = true;
  seen_.peer = 1000;
  const int client = Connect();
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 1; }));
  LoopSocket *connection = AcceptedAt(0);
  ASSERT_EQ(write(client, "000000", 6), 6);
  ASSERT_TRUE(wait_until([&] { return !reading(connection); }));
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedCount() == 6; }));
  // Not read while held: these wait in the socket.
  ASSERT_EQ(write(client, "00", 2), 2);
  EXPECT_FALSE(queue_->ReadingPaused());

  // Held until half the bound is left.
  for (u32 left : {5u, 4u, 3u}) {
    queue_->ReleaseRequest(queue_->Dequeue(0, nullptr));
    EXPECT_EQ(queue_->QueuedCount(), left);
    EXPECT_FALSE(reading(connection)) << left;
  }
  queue_->ReleaseRequest(queue_->Dequeue(0, nullptr));
  // Read again: the two waiting bytes bring it back to the bound.
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedCount() == 4; }));
  EXPECT_FALSE(reading(connection));
  while (queue_->QueuedCount()) queue_->ReleaseRequest(queue_->Dequeue(0, nullptr));
  EXPECT_TRUE(reading(connection));

  // A hold for unsent replies outlasts the queue's own pause.
  queue_->HoldForOutput(connection);
  EXPECT_FALSE(reading(connection));
  queue_->ReleaseOutputHold(connection);
  EXPECT_TRUE(reading(connection));
  queue_->HoldForOutput(connection);
  ASSERT_EQ(write(client, "0", 1), 1);
  for (int i = 0; i < 1200; ++i) queue_->Enqueue(new TestReq(nullptr, i), 0, false);
  while (queue_->QueuedCount()) queue_->ReleaseRequest(queue_->Dequeue(0, nullptr));
  EXPECT_FALSE(queue_->ReadingPaused());
  EXPECT_FALSE(reading(connection));
  queue_->ReleaseOutputHold(connection);
  EXPECT_TRUE(reading(connection));
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedCount() == 1; }));

  // So does a hold for what its user makes the scanner keep.
  queue_->HoldForMemory(connection, true);
  EXPECT_FALSE(reading(connection));
  EXPECT_FALSE(queue_->Reads(connection));
  queue_->HoldForOutput(connection);
  queue_->HoldForMemory(connection, false);
  EXPECT_FALSE(reading(connection));
  queue_->ReleaseOutputHold(connection);
  EXPECT_TRUE(reading(connection));
  EXPECT_TRUE(queue_->Reads(connection));
}

// Workers that each take requests of list 0 and keep them until the test
// lets them go.
class HoldingWorkers {
 public:
  HoldingWorkers(CRQueue *queue, int count) : queue_(queue), count_(count) {
    // Each first takes one warm-up request, so that every worker counts
    // before the requests under test come.
    for (int i = 0; i < count; ++i) queue_->Enqueue(new TestReq(nullptr, -1), 0, false);
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        while (Req *request = queue_->Dequeue(0, nullptr)) {
          if (value_of(request) == -1) {
            queue_->ReleaseRequest(request);
            ++warmed_;
            continue;
          }
          std::lock_guard<std::mutex> hold(mutex_);
          held_.push_back(request);
        }
      });
    }
    wait_until([this] { return warmed_ == count_; });
  }
  ~HoldingWorkers() {
    queue_->AddStopTokens(0, count_);
    for (std::thread &thread : threads_) thread.join();
    for (Req *request : held_) queue_->ReleaseRequest(request);
  }
  std::vector<int> Held() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<int> values;
    for (Req *request : held_) values.push_back(value_of(request));
    std::sort(values.begin(), values.end());
    return values;
  }
  // Lets go of the first held request of value.
  void Finish(int value) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto at = held_.begin(); at != held_.end(); ++at) {
      if (value_of(*at) != value) continue;
      queue_->ReleaseRequest(*at);
      held_.erase(at);
      return;
    }
  }

 private:
  CRQueue *queue_;
  const int count_;
  std::atomic<int> warmed_{0};
  std::mutex mutex_;
  std::vector<Req *> held_;
  std::vector<std::thread> threads_;
};

TEST_F(RequestQueueTest, BoundedUsersHoldOnlyTheirShareOfTheWorkers) {
  // Requests of users 1 and 2 (values 1 and 2, bounded) come before
  // root's (value 0); six workers take what their shares allow.
  struct Case {
    const char *what;
    u32 per_user;
    u32 part;
    int first_user, second_user, root;
    std::vector<int> held;
  };
  const Case cases[] = {
      {"one user over its share", 2, 0, 5, 0, 2, {0, 0, 1, 1}},
      {"two users over half the workers", 2, 2, 3, 3, 1, {0, 1, 1, 2}},
      // Two workers for all bounded users: one user's share leaves one to
      // the other, whatever its own requests.
      {"a user's share leaves a worker to another", 2, 3, 5, 3, 1, {0, 1, 2}},
      {"no bound", 0, 0, 3, 2, 1, {0, 1, 1, 1, 2, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != cases) {
      listener_ = new ELoopSocket(sock_listen_unix((name_ + "-" + c.what).c_str(), 0666), 0);
    }
    MakeQueue(192, 1000);
    CRQueueUserBounds bounds;
    bounds.workers_per_user = c.per_user;
    bounds.shared_workers_part = c.part;
    queue_->SetUserBounds(bounds);
    {
      HoldingWorkers workers(queue_, 6);
      for (int user : {1, 2}) {
        for (int i = 0; i < (user == 1 ? c.first_user : c.second_user); ++i) {
          auto *request = new TestReq(nullptr, user);
          request->SetBoundedUser(1000 + user);
          queue_->Enqueue(request, 0, false);
        }
      }
      for (int i = 0; i < c.root; ++i) queue_->Enqueue(new TestReq(nullptr, 0), 0, false);
      ASSERT_TRUE(wait_until([&] { return workers.Held().size() == c.held.size(); }));
      EXPECT_EQ(workers.Held(), c.held);
      const u32 first_busy = static_cast<u32>(std::count(c.held.begin(), c.held.end(), 1));
      EXPECT_EQ(queue_->BusyWorkersOf(1001), first_busy);
      if (c.per_user != 0) {
        // A finished request of the user lets a waiting one of it in.
        const size_t queued = queue_->QueuedCount();
        workers.Finish(1);
        ASSERT_TRUE(wait_until([&] { return queue_->QueuedCount() == queued - 1; }));
        // The worker that took it holds it a moment after the take.
        wait_until([&] { return workers.Held() == c.held; });
        EXPECT_EQ(workers.Held(), c.held);
      }
    }
    EXPECT_EQ(queue_->SharedBusyWorkers(), 0u);
    if (&c == std::end(cases) - 1) break;
    while (queue_->QueuedCount()) queue_->ReleaseRequest(queue_->Dequeue(0, nullptr));
    queue_->Unref();
    queue_ = nullptr;
  }
}

TEST_F(RequestQueueTest, ListsKeepTheirOrderAndSharedWorkersTakeListOneFirst) {
  MakeQueue(192, 1000);
  queue_->Enqueue(new TestReq(nullptr, 1), 0, false);
  queue_->Enqueue(new TestReq(nullptr, 2), 0, false);
  queue_->Enqueue(new TestReq(nullptr, 3), 1, false);
  queue_->Enqueue(new TestReq(nullptr, 4), 0, true);
  queue_->Enqueue(new TestReq(nullptr, 5), 1, false);

  const struct {
    int list;
    int value;
    int source;
  } expected[] = {{-1, 3, 1}, {-1, 5, 1}, {-1, 4, 0}, {0, 1, -7}, {-1, 2, 0}};
  for (const auto &e : expected) {
    int source = -7;
    Req *request = queue_->Dequeue(e.list, &source);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(value_of(request), e.value);
    EXPECT_EQ(source, e.source) << "value " << e.value;
    queue_->ReleaseRequest(request);
  }
  EXPECT_EQ(queue_->QueuedCount(), 0u);
}

TEST_F(RequestQueueTest, StopTokensComeBeforeWaitingRequests) {
  MakeQueue(192, 1000);
  queue_->Enqueue(new TestReq(nullptr, 1), 0, false);
  queue_->AddStopTokens(0, 2);
  queue_->AddStopTokens(-1, 1);
  EXPECT_EQ(queue_->Dequeue(0, nullptr), nullptr);
  EXPECT_EQ(queue_->Dequeue(0, nullptr), nullptr);
  EXPECT_EQ(queue_->Dequeue(-1, &source_), nullptr);
  Req *request = queue_->Dequeue(-1, &source_);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(value_of(request), 1);
  queue_->ReleaseRequest(request);

  // A token wakes a worker that waits on its list, and only that one.
  std::atomic<int> returned{0};
  std::thread fast([&] {
    EXPECT_EQ(queue_->Dequeue(1, nullptr), nullptr);
    ++returned;
  });
  queue_->AddStopTokens(1, 1);
  fast.join();
  EXPECT_EQ(returned.load(), 1);
}

// Each request wakes one worker that may take it: whatever mix of list
// workers and shared workers is asleep, no request is left waiting.
TEST_F(RequestQueueTest, EveryRequestReachesAWorkerOfItsListOrASharedOne) {
  MakeQueue(192, 100000);
  const struct {
    const char *what;
    std::vector<int> workers;  // the list each worker waits on
  } cases[] = {
      {"list workers only", {0, 0, 1, 1}},
      {"shared workers only", {-1, -1, -1}},
      {"one of each", {0, 1, -1}},
      {"list 0 alone and shared", {0, -1, -1, -1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> taken{0};
    std::vector<std::thread> workers;
    for (int list : c.workers)
      workers.emplace_back([&, list] {
        int source;
        while (Req *request = queue_->Dequeue(list, list == -1 ? &source : nullptr)) {
          ++taken;
          queue_->ReleaseRequest(request);
        }
      });
    const bool has_fast = std::count(c.workers.begin(), c.workers.end(), 1) +
                              std::count(c.workers.begin(), c.workers.end(), -1) >
                          0;
    const bool has_normal = std::count(c.workers.begin(), c.workers.end(), 0) +
                                std::count(c.workers.begin(), c.workers.end(), -1) >
                            0;
    int sent = 0;
    for (int round = 0; round < 2000; ++round) {
      const u32 list = round % 3 == 0 ? 1 : 0;
      if ((list == 1 && !has_fast) || (list == 0 && !has_normal)) continue;
      queue_->Enqueue(new TestReq(nullptr, round), list, round % 7 == 0);
      ++sent;
      // Now and then the workers fall asleep again before the next one.
      if (round % 50 == 0) {
        ASSERT_TRUE(wait_until([&] { return taken.load() == sent; })) << "round " << round;
      }
    }
    ASSERT_TRUE(wait_until([&] { return taken.load() == sent; }));
    for (int list : c.workers) queue_->AddStopTokens(list, 1);
    for (auto &worker : workers) worker.join();
    EXPECT_EQ(queue_->QueuedCount(), 0u);
  }
}

TEST_F(RequestQueueTest, StopByteDrainsTheListsThenEveryWorkerGetsNull) {
  MakeQueue(192, 1000);
  StartLoop();
  const int client = Connect();
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 1; }));
  // Waits on an empty list until the stop.
  std::thread fast([&] { EXPECT_EQ(queue_->Dequeue(1, nullptr), nullptr); });
  ASSERT_EQ(write(client, "00000", 5), 5);
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedCount() == 5; }));

  crqueue_signal_stop(queue_);
  crqueue_signal_stop(queue_);
  ASSERT_TRUE(wait_until([&] { return queue_->Stopped(); }));
  fast.join();

  std::atomic<int> drained{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i)
    workers.emplace_back([&] {
      int source;
      while (Req *request = queue_->Dequeue(-1, &source)) {
        ++drained;
        queue_->ReleaseRequest(request);
      }
    });
  for (auto &w : workers) w.join();
  EXPECT_EQ(drained.load(), 5);
  EXPECT_EQ(queue_->Dequeue(0, nullptr), nullptr);

  // Nothing new is accepted or read.
  EXPECT_EQ(Connect(), -1);
  EXPECT_EQ(Accepted(), 1u);
  EXPECT_FALSE(reading(AcceptedAt(0)));
  loop_->Stop();
  thread_.join();
  EXPECT_EQ(seen_.stops.load(), 1);
}

// A stop while a user's request waits behind its share of the workers:
// the sleepers wait for it, and once it is taken every one of them leaves,
// whichever list it waits on; no worker stays blocked.
TEST_F(RequestQueueTest, AStopWithARequestHeldBackBehindItsUsersShareEndsEveryWorker) {
  MakeQueue(192, 1000);
  CRQueueUserBounds bounds;
  bounds.workers_per_user = 2;
  queue_->SetUserBounds(bounds);
  StartLoop();
  std::mutex held_lock;
  std::vector<Req *> held;
  std::atomic<int> returned{0};
  std::vector<std::thread> workers;
  for (int list : {0, 0, -1, -1}) {
    workers.emplace_back([&, list] {
      int source;
      while (Req *request = queue_->Dequeue(list, list == -1 ? &source : nullptr)) {
        std::lock_guard<std::mutex> hold(held_lock);
        held.push_back(request);
      }
      ++returned;
    });
  }
  const auto held_count = [&] {
    std::lock_guard<std::mutex> hold(held_lock);
    return held.size();
  };
  for (int i = 0; i < 3; ++i) {
    auto *request = new TestReq(nullptr, i);
    request->SetBoundedUser(1001);
    queue_->Enqueue(request, 0, false);
  }
  ASSERT_TRUE(wait_until([&] { return held_count() == 2; }));
  EXPECT_EQ(queue_->QueuedCount(), 1u);

  crqueue_signal_stop(queue_);
  ASSERT_TRUE(wait_until([&] { return queue_->Stopped(); }));
  // The stop's wake-up finds the third request still held back.
  EXPECT_EQ(queue_->QueuedCount(), 1u);
  EXPECT_EQ(returned.load(), 0);

  // One request done: the third is taken, and nothing is left for anyone.
  Req *first;
  {
    std::lock_guard<std::mutex> hold(held_lock);
    first = held.front();
    held.erase(held.begin());
  }
  queue_->ReleaseRequest(first);
  const bool all_left = wait_until([&] { return returned.load() == 4; });
  const int left = returned.load();
  // A worker left asleep would hang the join: stop tokens free it.
  if (!all_left) {
    queue_->AddStopTokens(0, 4);
    queue_->AddStopTokens(-1, 4);
  }
  for (auto &worker : workers) worker.join();
  EXPECT_TRUE(all_left) << left << " of 4 workers left";
  EXPECT_EQ(held_count(), 2u);
  EXPECT_EQ(queue_->QueuedCount(), 0u);
  for (Req *request : held) queue_->ReleaseRequest(request);
  EXPECT_EQ(queue_->SharedBusyWorkers(), 0u);
}

TEST_F(RequestQueueTest, ClientKindIndexForgetsADisconnectedClient) {
  MakeQueue(192, 1000);
  StartLoop();
  Connect();
  const int second_client = Connect();
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 2; }));
  // Connections are accepted in the order the clients connected.
  LoopSocket *first = AcceptedAt(0);
  LoopSocket *second = AcceptedAt(1);
  queue_->JoinGroup(kGui, second);
  queue_->JoinGroup(kGui, first);
  queue_->JoinGroup(kGui, second);
  queue_->JoinGroup(kFac, second);
  EXPECT_EQ(queue_->FindByAppId(kGui), 2u);

  std::vector<LoopSocket *> members;
  auto collect = [](LoopSocket *connection, void *out) {
    static_cast<std::vector<LoopSocket *> *>(out)->push_back(connection);
  };
  queue_->ForEachInGroup(kGui, collect, &members);
  EXPECT_EQ(members, (std::vector<LoopSocket *>{second, first}));

  CloseClient(second_client);
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 1; }));
  members.clear();
  queue_->ForEachInGroup(kGui, collect, &members);
  EXPECT_EQ(members, (std::vector<LoopSocket *>{first}));
  EXPECT_EQ(queue_->FindByAppId(kFac), 0u);
  members.clear();
  queue_->ForEachInGroup(kFac, collect, &members);
  queue_->ForEachInGroup(0x2000999, collect, &members);
  EXPECT_TRUE(members.empty());
  EXPECT_EQ(queue_->FindByAppId(0x2000999), 0u);
}

TEST_F(RequestQueueTest, SendToMatchingReachesOnlyTheAcceptedConnections) {
  MakeQueue(192, 1000);
  StartLoop();
  const int client = Connect();
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 1; }));
  const char header[] = "head";
  EXPECT_TRUE(queue_->SendToMatching([](LoopSocket *, void *) { return 0; }, nullptr, header, 4,
                                     "body", 4, -1));
  EXPECT_FALSE(queue_->SendToMatching([](LoopSocket *, void *) { return 1; }, nullptr, header, 4,
                                      "body", 4, -1));
  char got[9] = {};
  size_t have = 0;
  while (have < 8) {
    const ssize_t n = read(client, got + have, 8 - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_STREQ(got, "headbody");
}

}  // namespace

// Requests of users without privileges have their own part of the queue,
// per user and all together: at it only their connections pause, new ones
// of theirs start paused, and root's reading and its own limit stay as
// they were. A bounded connection that closes takes its waiting requests
// with it; root's stay.
TEST_F(RequestQueueTest, BoundedUsersMeetTheirPartOfTheQueueAndRootNever) {
  MakeQueue(192, 8);
  CRQueueUserBounds bounds;
  bounds.queued_per_user = 4;
  bounds.shared_queued = 6;
  queue_->SetUserBounds(bounds);
  StartLoop();
  auto connect_as = [&](uid_t uid, bool bounded) {
    seen_.peer = uid;
    seen_.administers = !bounded;
    seen_.bounded = bounded;
    const size_t before = Accepted();
    const int fd = Connect();
    EXPECT_TRUE(wait_until([&] { return Accepted() == before + 1; }));
    LoopSocket *connection = AcceptedAt(before);
    if (bounded) queue_->BoundConnection(connection);
    return std::make_pair(fd, connection);
  };

  const auto closing = connect_as(1000, true);
  ASSERT_EQ(write(closing.first, "000", 3), 3);
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedOf(1000) == 3; }));
  const auto root_closing = connect_as(0, false);
  ASSERT_EQ(write(root_closing.first, "0", 1), 1);
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedCount() == 4; }));
  CloseClient(closing.first);
  CloseClient(root_closing.first);
  ASSERT_TRUE(wait_until([&] { return queue_->ConnectionCount() == 0; }));
  EXPECT_EQ(queue_->QueuedOf(1000), 0u);
  EXPECT_EQ(queue_->SharedQueuedCount(), 0u);
  EXPECT_EQ(queue_->QueuedCount(), 1u);
  queue_->ReleaseRequest(queue_->Dequeue(0, nullptr));

  // One user at its own part: only its connection pauses.
  const auto first = connect_as(1000, true);
  ASSERT_EQ(write(first.first, "0000", 4), 4);
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedOf(1000) == 4 && !reading(first.second); }));
  const auto second = connect_as(1001, true);
  EXPECT_TRUE(reading(second.second));
  // All users at theirs: every bounded connection pauses, a new one too.
  ASSERT_EQ(write(second.first, "00", 2), 2);
  ASSERT_TRUE(wait_until([&] { return queue_->SharedQueuedCount() == 6; }));
  EXPECT_FALSE(reading(second.second));
  const auto third = connect_as(1002, true);
  EXPECT_FALSE(reading(third.second));
  EXPECT_EQ(Lines("CRQueue: Requests of users without privileges reach their part, 4 of one "
                  "user, 6 of all"),
            1);

  // Root reads on, an old connection and a new one, up to its own limit.
  const auto root = connect_as(0, false);
  ASSERT_EQ(write(root.first, "0000000", 7), 7);
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedCount() == 13; }));
  EXPECT_FALSE(queue_->ReadingPaused());
  EXPECT_TRUE(reading(root.second));
  ASSERT_EQ(write(root.first, "00", 2), 2);
  ASSERT_TRUE(wait_until([&] { return queue_->QueuedCount() == 15; }));
  EXPECT_TRUE(queue_->ReadingPaused());
  EXPECT_FALSE(reading(root.second));

  // Taken in order: root's limit frees at half of root's part, the users'
  // holds at half of theirs.
  for (int i = 0; i < 6; ++i) queue_->ReleaseRequest(queue_->Dequeue(0, nullptr));
  EXPECT_EQ(queue_->SharedQueuedCount(), 0u);
  EXPECT_TRUE(queue_->ReadingPaused());
  for (int i = 0; i < 5; ++i) queue_->ReleaseRequest(queue_->Dequeue(0, nullptr));
  EXPECT_FALSE(queue_->ReadingPaused());
  for (const auto &client : {first, second, third, root})
    EXPECT_TRUE(reading(client.second));
}
