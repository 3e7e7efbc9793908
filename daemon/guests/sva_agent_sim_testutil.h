// For tests that talk to the guest-protection agent simulator as a child:
// it connects to an abstract socket name of the test's own, takes script
// lines on its standard input and records every message it receives as
// a JSON line on its standard output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <jansson.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/scanner_socket.h"
#include "platform/types.h"

namespace sva_sim_test {

class Simulator {
 public:
  // address: the whole sun_path field of the socket it connects to.
  // Without a directory the simulator has no file side.
  Simulator(const std::string &address, const std::string &dir, const char *segment) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
    std::string hex;
    char digits[3];
    for (unsigned char c : address) {
      snprintf(digits, sizeof digits, "%02x", c);
      hex += digits;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (dir.empty())
        execl(SVA_AGENT_SIM, SVA_AGENT_SIM, hex.c_str(), "0x2000116", static_cast<char *>(nullptr));
      else
        execl(SVA_AGENT_SIM, SVA_AGENT_SIM, hex.c_str(), "0x2000116", dir.c_str(), segment,
              static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    script_ = fdopen(in[1], "w");
    record_ = out[0];
  }
  ~Simulator() { Stop(); }
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // Sends one script line and waits until the simulator has done it.
  void Script(const std::string &line) {
    fprintf(script_, "%s\n", line.c_str());
    fflush(script_);
    while (Next().find("\"done\"") == std::string::npos) {
    }
  }
  // The file requests (105) recorded since the last call, as
  // "op a b c" lines, up to the next script acknowledgement.
  std::vector<std::string> Requests() {
    fprintf(script_, "{\"op\": \"mark\"}\n");
    fflush(script_);
    std::vector<std::string> requests;
    for (std::string line = Next(); line.find("\"done\"") == std::string::npos; line = Next()) {
      const std::vector<u8> bytes = MessageOf(line, 105);
      if (bytes.size() < 40) continue;
      u32 w[10];
      memcpy(w, bytes.data(), sizeof w);
      requests.push_back(std::to_string(w[6]) + " " + std::to_string(w[7]) + " " +
                         std::to_string(w[8]) + " " + std::to_string(w[9]));
    }
    return requests;
  }
  // The next message of type received, whole; empty when the record ends
  // or nothing comes for half a minute.
  std::vector<u8> NextMessage(u32 type) {
    for (std::string line = Next(); line != kEnd; line = Next()) {
      std::vector<u8> bytes = MessageOf(line, type);
      if (!bytes.empty()) return bytes;
    }
    return {};
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    fclose(script_);
    close(record_);
    pid_ = -1;
  }

 private:
  static constexpr const char *kEnd = "\"done\"";

  std::string Next() {
    size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      pollfd ready = {record_, POLLIN, 0};
      char chunk[1 << 16];
      if (poll(&ready, 1, 30000) != 1) return kEnd;
      const ssize_t n = read(record_, chunk, sizeof chunk);
      if (n <= 0) return kEnd;
      pending_.append(chunk, static_cast<size_t>(n));
    }
    const std::string line = pending_.substr(0, end + 1);
    pending_.erase(0, end + 1);
    return line;
  }
  // The bytes of a record line's message when it is of type.
  static std::vector<u8> MessageOf(const std::string &line, u32 type) {
    std::vector<u8> bytes;
    json_t *got = json_loads(line.c_str(), 0, nullptr);
    const char *hex = json_string_value(json_object_get(got, "hex"));
    if (hex && static_cast<u32>(json_integer_value(json_object_get(got, "type"))) == type) {
      for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        unsigned byte;
        sscanf(hex + i, "%2x", &byte);
        bytes.push_back(static_cast<u8>(byte));
      }
    }
    json_decref(got);
    return bytes;
  }

  pid_t pid_ = -1;
  FILE *script_ = nullptr;
  int record_ = -1;
  std::string pending_;
};

// A listening abstract socket whose name ends with unique (a fresh
// directory's path: sandboxed tests share pid numbers); the simulator's
// connection is taken with Accept.
class Listener {
 public:
  explicit Listener(const std::string &unique) {
    name_ = std::string(1, '\0') + "trov-guest-sim" + unique;
    fd_ = sock_listen_unix(name_.c_str(), 0600);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // An abstract name is bound with the whole path field.
  std::string Address() const {
    std::string address = name_;
    address.resize(sizeof(sockaddr_un::sun_path), '\0');
    return address;
  }
  // The next connection, blocking; -1 on failure.
  int Accept() {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace sva_sim_test
