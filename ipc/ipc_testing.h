// Test support for the daemon IPC: connected socket pairs, raw frames read
// and written on the peer's side, and the events the process log delivers.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipc/ipc_message.h"
#include "ipc/loop_socket.h"
#include "platform/event_log.h"
#include "platform/event_record.h"

namespace ipc_testing {

// A connected stream pair: `client` wrapped as a synchronous loop socket,
// `peer` a plain descriptor for the test to play the other side.
struct SyncPair {
  SLoopSocket *client = nullptr;
  int peer = -1;
  SyncPair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    client = new SLoopSocket(sv[0], LOOP_SOCKET_CONNECTED);
    peer = sv[1];
  }
  ~SyncPair() {
    if (client) client->Unref();
    ClosePeer();
  }
  void ClosePeer() {
    if (peer != -1) close(peer);
    peer = -1;
  }
  // Writes the client's queued frames to the peer.
  void Flush() { client->Flush(); }
  // Everything the peer can read without waiting.
  std::string PeerRead() {
    std::string got;
    char area[4096];
    for (ssize_t n; (n = recv(peer, area, sizeof area, MSG_DONTWAIT)) > 0;) got.append(area, n);
    return got;
  }
  void PeerWrite(const std::string &bytes) {
    if (write(peer, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  }
};

inline u32 word_at(const std::string &s, size_t byte) {
  u32 v = 0;
  memcpy(&v, s.data() + byte, 4);
  return v;
}

// A frame of the given header words followed by the payload bytes; word 0
// is set to the total size unless `size` is given.
inline std::string frame(std::vector<u32> words, const std::string &payload = "", long size = -1) {
  words[0] =
      size >= 0 ? static_cast<u32>(size) : static_cast<u32>(words.size() * 4 + payload.size());
  std::string out(reinterpret_cast<const char *>(words.data()), words.size() * 4);
  return out + payload;
}

// The event id of a binary parameter record, 0 for anything else.
inline u32 record_event_id(const void *record, size_t length) {
  _WARNING_LOG_RECORD_HEADER_VER2 h;
  if (length < sizeof h) return 0;
  memcpy(&h, record, sizeof h);
  if (h.kind != EVENT_RECORD_PARAM || h.body_offset + sizeof(PARAM_STRING) > length) return 0;
  PARAM_STRING p;
  memcpy(&p, static_cast<const char *>(record) + h.body_offset, sizeof p);
  return p.event_id;
}

inline u32 message_event_id(const IpcMessageHeader *msg) {
  if (!msg->error_offset || msg->error_offset >= msg->size) return 0;
  return record_event_id(reinterpret_cast<const char *>(msg) + msg->error_offset,
                         msg->size - msg->error_offset);
}

// Events delivered to the process log while an instance lives: their ids
// and rendered texts ("0x<id>\n<values>\n").
class EventCapture {
 public:
  EventCapture() {
    event_log_init();
    saved_ = log_zorvs_s;
    log_zorvs_s.stderr_enabled = 0;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    log_zorvs_s.record_callback = keep_record;
    log_zorvs_s.text_callback = keep_text;
    ids().clear();
    texts().clear();
  }
  ~EventCapture() { log_zorvs_s = saved_; }
  EventCapture(const EventCapture &) = delete;
  EventCapture &operator=(const EventCapture &) = delete;

  static std::vector<u32> &ids() {
    static std::vector<u32> v;
    return v;
  }
  static std::vector<std::string> &texts() {
    static std::vector<std::string> v;
    return v;
  }

 private:
  static void keep_record(u32, u32, const void *record, size_t length, const char *text) {
    ids().push_back(text ? 0 : record_event_id(record, length));
  }
  static long keep_text(const char *text) {
    texts().emplace_back(text);
    return 0;
  }
  event_log_settings saved_{};
};

}  // namespace ipc_testing
