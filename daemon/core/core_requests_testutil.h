// Test support for the core's request handlers: a client connection over a
// real socket pair whose writes a run loop on its own thread drives, the
// handler called on the test thread as a worker calls it, and the client's
// end reading whole messages and error records back.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/core_requests.h"
#include "daemon/core/daemon_con.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"
#include "platform/event_log_args.h"
#include "platform/event_record.h"

namespace core_requests_testing {

// A request message: the header words (word 0 is filled in) and payload.
inline std::vector<u8> message(std::vector<u32> words, const std::string &payload = "") {
  const size_t header = words.size() * 4;
  std::vector<u8> bytes(header + payload.size());
  memcpy(bytes.data(), words.data(), header);
  if (!payload.empty()) memcpy(bytes.data() + header, payload.data(), payload.size());
  const u32 size = static_cast<u32>(bytes.size());
  memcpy(bytes.data(), &size, 4);
  return bytes;
}

inline const IpcMessageHeader *header_of(const std::vector<u8> &bytes) {
  return reinterpret_cast<const IpcMessageHeader *>(bytes.data());
}

inline u32 word(const std::vector<u8> &bytes, unsigned n) {
  u32 value = 0;
  if (bytes.size() >= (n + 1) * 4) memcpy(&value, bytes.data() + n * 4, 4);
  return value;
}

// Words first to first + count - 1 (0 past the end).
inline std::vector<u32> words(const std::vector<u8> &bytes, unsigned first, unsigned count) {
  std::vector<u32> values;
  for (unsigned n = first; n < first + count; ++n) values.push_back(word(bytes, n));
  return values;
}

// The NUL-terminated text at offset, or "<outside>".
inline std::string text_at(const std::vector<u8> &bytes, u32 offset) {
  if (offset >= bytes.size()) return "<outside>";
  const void *nul = memchr(bytes.data() + offset, 0, bytes.size() - offset);
  if (!nul) return "<outside>";
  return std::string(reinterpret_cast<const char *>(bytes.data() + offset));
}

class HandlerClient {
 public:
  // peer_euid: the effective uid the connection's peer shows (another uid
  // than the test's needs root).
  explicit HandlerClient(uid_t peer_euid = geteuid()) {
    loop_ = run_loop_get(1);
    int fds[2];
    const uid_t own = geteuid();
    if (peer_euid != own && seteuid(peer_euid) != 0) abort();
    const int rc = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    if (peer_euid != own && seteuid(own) != 0) abort();
    if (rc != 0) abort();
    peer_ = fds[1];
    con_ = DaemonCon::Create(fds[0]);
    if (!con_) abort();
    con_->Start([](LoopSocket *, long, void *) {}, nullptr);
    thread_ = std::thread([this] { loop_->Run(); });
    while (!loop_->IsRunning()) std::this_thread::yield();
  }
  ~HandlerClient() {
    loop_->Stop();
    thread_.join();
    con_->CloseFd();
    con_->Unref();
    // Releases the watch the connection left in the loop.
    loop_testing::run_one_pass(loop_);
    close(peer_);
  }
  HandlerClient(const HandlerClient &) = delete;
  HandlerClient &operator=(const HandlerClient &) = delete;

  DaemonCon *con() { return con_; }
  // Identifies the connection as the kind of client_id.
  void Identify(u32 client_id) { ASSERT_TRUE(con_->SetKind(client_kind_find(client_id))); }

  // Asks for a process-path answer with handle and checks that it is the
  // next message: whatever was called before sent nothing.
  void ExpectNothingSent(u32 handle) {
    const std::vector<u8> probe = message({0, 53, handle, 0, 0, 0, 24});
    pfw_proc_path_request(con_, header_of(probe));
    const std::vector<u8> reply = Receive();
    EXPECT_EQ(word(reply, 1), 53u);
    EXPECT_EQ(word(reply, 2), handle) << "an earlier call sent a message";
  }

  // The next whole message the handlers sent, empty at the end of stream.
  std::vector<u8> Receive() {
    std::vector<u8> bytes(4);
    if (!ReadExactly(bytes.data(), 4)) return {};
    const u32 size = word(bytes, 0);
    if (size < 24 || size > (1u << 20)) return {};
    bytes.resize(size);
    if (!ReadExactly(bytes.data() + 4, size - 4)) return {};
    return bytes;
  }

 private:
  bool ReadExactly(u8 *at, size_t length) {
    while (length) {
      const ssize_t n = read(peer_, at, length);
      if (n <= 0) return false;
      at += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  ERunLoop *loop_;
  DaemonCon *con_;
  int peer_;
  std::thread thread_;
};

// An error reply's parts: the message id of its event record and the record
// rendered as "name: value" lines.
struct ErrorReply {
  u32 type = 0;
  u32 handle = 0;
  u32 event_id = 0;
  std::string lines;
};

// The line an errno-valued "Reason" renders as.
inline std::string errno_reason_line(int errno_value) {
  char line[64];
  snprintf(line, sizeof line, "Reason: 0x%08X\n", qor_errno_to_event_id(errno_value));
  return line;
}

inline ErrorReply error_reply(const std::vector<u8> &reply) {
  ErrorReply out;
  out.type = word(reply, 1);
  out.handle = word(reply, 2);
  if (reply.size() < 24 + EVENT_RECORD_PARAM_HEADER || word(reply, 5) != 24) return out;
  const u8 *record = reply.data() + 24;
  const size_t length = reply.size() - 24;
  _WARNING_LOG_RECORD_HEADER_VER2 head;
  memcpy(&head, record, sizeof head);
  PARAM_STRING block;
  if (head.body_offset + sizeof block > length) return out;
  memcpy(&block, record + head.body_offset, sizeof block);
  out.event_id = block.event_id;
  buffer *text = event_record_text(record, length, 1, 1);
  if (text) out.lines.assign(BufferData(text) ? BufferData(text) : "", BufferLength(text));
  BufferFree(text);
  return out;
}

}  // namespace core_requests_testing
