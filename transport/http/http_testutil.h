// Test helpers for the HTTP engine: a scripted loopback server that records
// each request and answers with raw bytes, and free loopback ports.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

// A listening socket on a free port of 127.0.0.1; its port in *port.
inline int loopback_listener(int backlog, int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  *port = ntohs(addr.sin_port);
  listen(fd, backlog);
  return fd;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
  int port = 0;
  close(loopback_listener(1, &port));
  return port;
}

// One answer of the script: sent after a whole request was read, with
// "{port}" standing for the server's own port. With a `rest`, the server
// sends `answer`, waits for release(), then sends `rest`.
struct Step {
  Step(std::string answer_text, bool close = false, std::string rest_text = "")
      : answer(std::move(answer_text)), close_after(close), rest(std::move(rest_text)) {}
  std::string answer;
  bool close_after;
  std::string rest;
};

// Serves the steps in order over as many connections as the client opens.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listener_ = loopback_listener(8, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
      released_ = true;
    }
    cond_.notify_all();
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }
  // Waits until the first part of a split answer went out.
  void wait_first_part() {
    std::unique_lock<std::mutex> hold(mutex_);
    cond_.wait(hold, [this] { return first_part_sent_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      released_ = true;
    }
    cond_.notify_all();
  }

 private:
  // One request: head, then a body by Content-Length or chunks. "" when
  // the client closed.
  static std::string read_request(int fd) {
    std::string data;
    char c;
    while (data.size() < 4 || data.compare(data.size() - 4, 4, "\r\n\r\n") != 0) {
      if (recv(fd, &c, 1, 0) != 1) return "";
      data += c;
    }
    std::string lower = data;
    for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("\r\ncontent-length: ");
    if (at != std::string::npos && data.compare(0, 8, "CONNECT ") != 0) {
      size_t length = strtoul(data.c_str() + at + 18, nullptr, 10);
      for (size_t i = 0; i < length && recv(fd, &c, 1, 0) == 1; ++i) data += c;
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      while (data.size() < 5 || data.compare(data.size() - 5, 5, "0\r\n\r\n") != 0) {
        if (recv(fd, &c, 1, 0) != 1) break;
        data += c;
      }
    }
    return data;
  }

  void serve() {
    size_t next = 0;
    while (next < steps_.size()) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      while (next < steps_.size()) {
        std::string request = read_request(fd);
        if (request.empty()) break;
        Step step = steps_[next++];
        for (size_t at; (at = step.answer.find("{port}")) != std::string::npos;)
          step.answer.replace(at, 6, std::to_string(port_));
        {
          std::lock_guard<std::mutex> hold(mutex_);
          requests_.push_back(request);
        }
        send(fd, step.answer.data(), step.answer.size(), MSG_NOSIGNAL);
        if (!step.rest.empty()) {
          std::unique_lock<std::mutex> hold(mutex_);
          first_part_sent_ = true;
          cond_.notify_all();
          cond_.wait(hold, [this] { return released_; });
          hold.unlock();
          send(fd, step.rest.data(), step.rest.size(), MSG_NOSIGNAL);
        }
        if (step.close_after) break;
      }
      close(fd);
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopping_) return;
    }
  }

  std::vector<Step> steps_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> requests_;
  bool first_part_sent_ = false;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace http_test
