// Test support for the scanner's client side: a listener, the request queue
// and scan workers running in-process on a run-loop thread, raw clients on
// real Unix sockets, and the events the process wrote.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/dispatch/dispatch.h"
#include "daemon/dispatch/read_path.h"
#include "daemon/dispatch/resource_table.h"
#include "daemon/dispatch/self_connection.h"
#include "daemon/scan/scan_workers.h"
#include "daemon/scan/settings_snapshot.h"
#include "ipc/config_rpc.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"
#include "platform/event_log.h"
#include "platform/event_record.h"
#include "platform/qor_socket.h"

namespace scanner_testing {

// The settings snapshot that workers renew their views against, built once
// per process over an empty tree of the in-memory engine (which answers the
// test programs' configuration RPC) and left current: a test that installs
// its own engine calls this first, before its engine's reset.
inline void settings_snapshot_once() {
  static const bool built = [] {
    fake_engine::Reset(json_object());
    rpc_daemon_create("TROV", nullptr, nullptr);
    cecfg_snapshot_build();
    rpc_api_destroy();
    return true;
  }();
  (void)built;
}

// One event as the process wrote it: its id and its rendered arguments.
struct Event {
  u32 id;
  std::string text;
};

struct Events {
  std::mutex mutex;
  std::vector<Event> seen;
};

inline Events &events() {
  static Events all;
  return all;
}

// Id and "name: value" lines of a parameter record; id 0 for a text record.
inline Event decode_record(const void *record, size_t length) {
  Event event{0, ""};
  _WARNING_LOG_RECORD_HEADER_VER2 header;
  if (length < sizeof header) return event;
  memcpy(&header, record, sizeof header);
  if (header.kind == EVENT_RECORD_PARAM && header.body_offset + sizeof(PARAM_STRING) <= length) {
    PARAM_STRING block;
    memcpy(&block, static_cast<const char *>(record) + header.body_offset, sizeof block);
    event.id = block.event_id;
  }
  buffer *text = event_record_text(record, length, 1, 1);
  if (text) {
    event.text.assign(BufferData(text), BufferLength(text));
    BufferFree(text);
  }
  return event;
}

inline void keep_record(u32, u32, const void *record, size_t length, const char *text) {
  Event event = text ? Event{0, text} : decode_record(record, length);
  std::lock_guard<std::mutex> hold(events().mutex);
  events().seen.push_back(event);
}

// How many events of id carry text among their arguments.
inline int count_events(u32 id, const std::string &text = "") {
  std::lock_guard<std::mutex> hold(events().mutex);
  int n = 0;
  for (const Event &event : events().seen)
    if (event.id == id && event.text.find(text) != std::string::npos) ++n;
  return n;
}

// A safety net against a hung test, never a measurement.
template <typename Condition>
bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One received message: header words and the bytes behind the header.
struct Reply {
  std::vector<u32> words;  // the first six (or more, up to the header size asked)
  std::string bytes;       // the whole message
  u32 Word(unsigned n) const {
    u32 w = 0;
    if (4 * (n + 1) <= bytes.size()) memcpy(&w, bytes.data() + 4 * n, 4);
    return w;
  }
};

// A frame of header words (word 0 is filled in) and an optional tail.
inline std::string frame(std::vector<u32> words, const std::string &tail = "") {
  words[0] = static_cast<u32>(words.size() * 4 + tail.size());
  std::string out(reinterpret_cast<const char *>(words.data()), words.size() * 4);
  return out + tail;
}

inline bool write_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes; false at the end of the stream (or the safety net).
inline bool read_exact(int fd, char *out, size_t n) {
  size_t done = 0;
  while (done < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return false;
    const ssize_t got = read(fd, out + done, n - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The next message, or an empty reply when the stream ended.
inline Reply read_reply(int fd) {
  Reply reply;
  u32 size = 0;
  if (!read_exact(fd, reinterpret_cast<char *>(&size), 4) || size < 24 || size > (1u << 24))
    return reply;
  reply.bytes.resize(size);
  memcpy(&reply.bytes[0], &size, 4);
  if (!read_exact(fd, &reply.bytes[4], size - 4)) return Reply{};
  for (unsigned i = 0; i < 6; ++i) reply.words.push_back(reply.Word(i));
  return reply;
}

// True when the peer closed the stream (the safety net counts as not closed).
inline bool peer_closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 60000) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK) == 0;
}

// The event record behind an error reply's header, decoded.
// The first count words of a reply.
inline std::vector<u32> words_of(const Reply &reply, unsigned count) {
  std::vector<u32> words;
  for (unsigned n = 0; n < count; ++n) words.push_back(reply.Word(n));
  return words;
}

inline Event error_record(const Reply &reply) {
  const u32 offset = reply.Word(5);
  if (offset < 24 || offset >= reply.bytes.size()) return Event{0, ""};
  return decode_record(reply.bytes.data() + offset, reply.bytes.size() - offset);
}

// An abstract socket name no other test uses. Root tests run in pid
// namespaces of their own but share the network namespace that holds
// abstract names, so the pid alone does not keep two of them apart.
inline std::string unique_abstract_name(const char *prefix) {
  static std::atomic<int> counter{0};
  std::random_device random;
  return std::string(1, '\0') + prefix + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(random());
}

// The scanner's client side in this process: listener, queue and workers on
// a run-loop thread, with the scanner's own connection attached.
class Scanner {
 public:
  // Workers per list: any, fast (1), normal (0).
  Scanner(u32 shared, u32 fast, u32 normal) {
    settings_snapshot_once();
    event_log_init();
    saved_log_ = log_zorvs_s;
    log_zorvs_s.stderr_enabled = 0;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.app_id = 0;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    log_zorvs_s.record_callback = keep_record;
    {
      std::lock_guard<std::mutex> hold(events().mutex);
      events().seen.clear();
    }
    run_loop_set_use_epoll(true);
    loop_ = run_loop_get(1);
    name_ = unique_abstract_name("trov-scanner-");
    listen_fd_ = sock_listen_unix(name_.c_str(), 0666);
    if (listen_fd_ < 0) abort();
    queue_ = new CRQueue(new ELoopSocket(listen_fd_, 0), 192, 0x20000, crqueue_on_accept,
                         crqueue_on_read, nullptr, 2);
    queue_->SetUserBounds(resource_queue_bounds());
    crqueue = queue_;
    crqueue_accept_sock = listen_fd_;
    scan_workers_init(&manager_);
    manager_.dispatch = dispatch_request;
    manager_.stopping = &stopping_;
    ug_scan_thrd_mgr = &manager_;
    daemon_self_attach(RawConnect());
    thread_ = std::thread([this] { loop_->Run(); });
    // The accept of the scanner's own connection reads the privileges;
    // waiting for it under the queue's lock orders it before a test's
    // set-up attaches them.
    while (queue_->ConnectionCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    AddWorkers(SCAN_LIST_ANY, shared);
    AddWorkers(SCAN_LIST_FAST, fast);
    AddWorkers(SCAN_LIST_NORMAL, normal);
  }

  ~Scanner() {
    __atomic_store_n(&stopping_, 1, __ATOMIC_RELEASE);
    crqueue_signal_stop(queue_);
    scan_workers_destroy(&manager_);
    loop_->Stop();
    thread_.join();
    for (int fd : clients_) close(fd);
    crqueue_release_closed();
    daemon_self_close();
    ug_scan_thrd_mgr = nullptr;
    crqueue = nullptr;
    crqueue_accept_sock = -1;
    queue_->Unref();
    loop_testing::run_one_pass(loop_);
    log_zorvs_s = saved_log_;
  }

  void AddWorkers(int list, u32 count) {
    for (u32 i = 0; i < count; ++i) {
      ScanWorker *worker = scan_worker_new(&manager_, list);
      if (!worker) abort();
      worker->Start();
    }
  }

  // A client socket connected to the listener (kept until the end).
  int Connect() {
    const int fd = RawConnect();
    std::lock_guard<std::mutex> hold(clients_mutex_);
    clients_.push_back(fd);
    return fd;
  }

  // Closes a client early.
  void Disconnect(int fd) {
    std::lock_guard<std::mutex> hold(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
      if (*it == fd) {
        clients_.erase(it);
        break;
      }
    close(fd);
  }

  CRQueue *Queue() { return queue_; }
  ScanThreadManager *Manager() { return &manager_; }
  // The listener's address (abstract: a NUL, then the name).
  const std::string &Name() const { return name_; }

 private:
  int RawConnect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name_.data(), name_.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) abort();
    return fd;
  }

  event_log_settings saved_log_{};
  ERunLoop *loop_ = nullptr;
  std::string name_;
  int listen_fd_ = -1;
  CRQueue *queue_ = nullptr;
  ScanThreadManager manager_;
  volatile sig_atomic_t stopping_ = 0;
  std::thread thread_;
  std::mutex clients_mutex_;
  std::vector<int> clients_;
};

// A queue whose loop never runs: connections over socket pairs are read by
// calling OnReadable on the test's thread, and requests are taken out and
// dispatched there too. For tests of the read path and for fuzzing.
class LocalQueue {
 public:
  LocalQueue() {
    settings_snapshot_once();
    loop_ = run_loop_get(1);
    const std::string name = unique_abstract_name("trov-local-");
    const int fd = sock_listen_unix(name.c_str(), 0666);
    if (fd < 0) abort();
    queue_ = new CRQueue(new ELoopSocket(fd, 0), 192, 0x20000, crqueue_on_accept, crqueue_on_read,
                         nullptr, 2);
    queue_->SetUserBounds(resource_queue_bounds());
    crqueue = queue_;
  }
  ~LocalQueue() {
    crqueue_release_closed();
    while (queue_->QueuedCount()) queue_->ReleaseRequest(queue_->Dequeue(-1, &source_));
    crqueue = nullptr;
    queue_->Unref();
    loop_testing::run_one_pass(loop_);
  }

  // A connection in the queue; *peer is the client's end.
  DaemonCon *Add(int *peer) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    DaemonCon *con = DaemonCon::Create(fds[0]);
    queue_->AddConnection(con);
    *peer = fds[1];
    return con;
  }

  // The next queued request (the caller releases it), or none.
  DaemonReq *Take() {
    if (!queue_->QueuedCount()) return nullptr;
    return static_cast<DaemonReq *>(queue_->Dequeue(-1, &source_));
  }

  CRQueue *Queue() { return queue_; }

 private:
  ERunLoop *loop_;
  CRQueue *queue_;
  int source_ = 0;
};

// The first message a client running as uid gets for request (root tests:
// the child process changes its user before it connects, since the peer's
// credentials are taken at connect). Empty when none came.
inline Reply request_as(const Scanner &scanner, uid_t uid, const std::string &request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, scanner.Name().data(), scanner.Name().size());
  int out[2];
  if (pipe(out) != 0) abort();
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) _exit(3);
    if (!write_all(fd, request)) _exit(4);
    char area[4096];
    u32 size = 0;
    if (!read_exact(fd, reinterpret_cast<char *>(&size), 4) || size < 24 || size > sizeof area)
      _exit(5);
    memcpy(area, &size, 4);
    if (!read_exact(fd, area + 4, size - 4)) _exit(6);
    if (write(out[1], area, size) != static_cast<ssize_t>(size)) _exit(7);
    _exit(0);
  }
  close(out[1]);
  int status = 0;
  waitpid(child, &status, 0);
  const Reply reply = read_reply(out[0]);
  close(out[0]);
  return reply;
}

// A client socket whose peer credentials are uid's: a child of that user
// connects and hands the socket back. -1 when that failed.
inline int connect_as(const Scanner &scanner, uid_t uid) {
  int pass[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pass) != 0) abort();
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, scanner.Name().data(), scanner.Name().size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) _exit(3);
    const char byte = 0;
    _exit(qor_socket_send_fd(pass[1], &byte, 1, 0, fd) == 1 ? 0 : 4);
  }
  close(pass[1]);
  int status = 0;
  waitpid(child, &status, 0);
  char byte;
  iovec iov{&byte, 1};
  char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  int fd = -1;
  if (recvmsg(pass[0], &msg, 0) == 1 && CMSG_FIRSTHDR(&msg))
    memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
  close(pass[0]);
  return fd;
}

// A client of uid (root: the test's own connection) that identified as
// kind, with the replies to its identification read. -1 when it could not
// connect.
inline int identified_client(Scanner &scanner, uid_t uid, u32 kind) {
  const int fd = uid == 0 ? scanner.Connect() : connect_as(scanner, uid);
  if (fd < 0) return fd;
  if (!write_all(fd, frame({0, 1, 1, kind, 0, 0}))) return fd;
  for (Reply reply = read_reply(fd); !reply.words.empty() && reply.Word(1) != 1;
       reply = read_reply(fd)) {
  }
  return fd;
}

struct ConnectionSearch {
  u32 kind;
  uid_t uid;
  DaemonCon *found;
};

inline void match_connection(LoopSocket *socket, void *arg) {
  auto *search = static_cast<ConnectionSearch *>(arg);
  auto *con = static_cast<DaemonCon *>(socket);
  const ClientKind *kind = con->Kind();
  if (!search->found && kind && kind->client_id == search->kind &&
      con->Identity().uid == search->uid) {
    con->Ref();
    search->found = con;
  }
}

// The scanner's side of the first connection of uid identified as kind,
// with a reference the caller gives back; null when there is none.
inline DaemonCon *connection_of(Scanner &scanner, u32 kind, uid_t uid) {
  ConnectionSearch search{kind, uid, nullptr};
  scanner.Queue()->ForEachConnection(match_connection, &search);
  return search.found;
}

// Client ids the tests speak as.
constexpr u32 kGuiId = 0x200010F;
constexpr u32 kCliId = 0x2000101;
constexpr u32 kScacheId = 0x2000118;

}  // namespace scanner_testing
