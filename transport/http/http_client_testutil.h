// Test helpers for the update HTTP client: a byte protocol over memory that
// serves one scripted input per connection and keeps what was sent, and
// options with a recording host callback.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/host_callbacks.h"
#include "transport/http/protocol.h"

namespace xfer_test {

// Plays fixed server bytes back to the client and keeps its side of the talk for later checks. A
// successful Connect moves on to the next input, Receive hands that input out until it is used up,
// and sent bytes from all connections collect in one string. On the callback side, make_options
// ties a Seen to the options through host_data and record_callback writes into it, so the Seen has
// to outlive the use of the options.
class MemoryProtocol : public IProtocol {
 public:
  explicit MemoryProtocol(std::vector<std::string> inputs) : inputs_(std::move(inputs)) {}

  int Connect(const char *, int) override {
    // Running out of inputs is how a test makes a connection fail; a reconnect does not replay an
    // earlier input.
    if (next_ >= inputs_.size()) return PROTOCOL_CONNECT_FAILED;
    input_ = inputs_[next_++];
    at_ = 0;
    connected_ = true;
    ++connects_;
    return PROTOCOL_OK;
  }
  void Disconnect() override { connected_ = false; }
  ssize_t Send(const void *data, size_t len, int) override {
    if (!connected_) return -1;
    sent_.append(static_cast<const char *>(data), len);
    return static_cast<ssize_t>(len);
  }
  ssize_t Receive(void *buf, size_t size, int) override {
    if (!connected_) return -1;
    size_t n = std::min(size, input_.size() - at_);
    memcpy(buf, input_.data() + at_, n);
    at_ += n;
    // An empty read ends the connection. A 5-byte input read through a 4-byte buffer gives 4, 1, 0
    // and then -1.
    if (n == 0) connected_ = false;
    return static_cast<ssize_t>(n);
  }
  ssize_t SendRaw(const void *data, size_t len, int timeout_s) override {
    return Send(data, len, timeout_s);
  }
  ssize_t ReceiveRaw(void *buf, size_t size, int timeout_s) override {
    return Receive(buf, size, timeout_s);
  }
  void Shutdown() override { connected_ = false; }
  bool IsConnected() override { return connected_; }

  const std::string &sent() const { return sent_; }
  int connects() const { return connects_; }

 private:
  std::vector<std::string> inputs_;
  size_t next_ = 0;
  std::string input_;
  size_t at_ = 0;
  bool connected_ = false;
  std::string sent_;
  int connects_ = 0;
};

// Callback records as the host saw them.
struct Seen {
  std::vector<int> kinds;
  std::vector<UpdateProgress> progress;
  std::vector<u8> mirror_flags;
  std::string user_agent = "TestAgent/1";
};

inline long record_callback(int kind, void *data, void *host_data) {
  Seen *seen = static_cast<Seen *>(host_data);
  seen->kinds.push_back(kind);
  if (kind == UPDATE_KIND_PROGRESS || kind == UPDATE_KIND_INSTALL_PROGRESS)
    seen->progress.push_back(*static_cast<UpdateProgress *>(data));
  if (kind == UPDATE_KIND_USER_AGENT) {
    // The answer goes back through the record itself, cut to the size of text when the agent
    // string is longer.
    UpdateUserAgent *record = static_cast<UpdateUserAgent *>(data);
    seen->mirror_flags.push_back(record->mirror);
    snprintf(record->text, sizeof record->text, "%s", seen->user_agent.c_str());
  }
  return 0;
}

// Options with the recording callback and a data directory.
inline UpdateOptions *make_options(Seen *seen, const std::string &data_dir) {
  // The caller owns the result. Zeroing it whole leaves the fields not set below at zero or null.
  UpdateOptions *opt = new UpdateOptions();
  memset(opt, 0, sizeof *opt);
  opt->size = sizeof *opt;
  opt->callback = record_callback;
  opt->host_data = seen;
  snprintf(opt->data_dir, sizeof opt->data_dir, "%s", data_dir.c_str());
  return opt;
}

}  // namespace xfer_test
