// Test helpers: a loopback listener, a served connection with its Serve
// loop on a thread, and a recording relay that shows the raw stream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/remote/session_data.h"
#include "daemon/remote/session_framing.h"

namespace session_test {

inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u16>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  return fd;
}

class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length)) {
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // A fresh connection: the client socket's descriptor and the accepted end.
  void Pair(int *client, int *server) {
    *client = ConnectLoopback(port_);
    *server = Accept();
  }

 private:
  int fd_;
  int port_;
};

// The serving context of the tests: an account lookup over a table, the
// pending negotiation a handler asked for (applied between two Serve
// calls) and whatever else a test's handler needs.
struct TestAccount {
  std::string name, password;
  int role;
  u32 id[2];
};

struct TestContext : CSessionData {
  int LookUpAccess(const char *name, u32 id[2]) override {
    for (const TestAccount &account : accounts) {
      if (account.name != name) continue;
      id[0] = account.id[0];
      id[1] = account.id[1];
      return account.role;
    }
    return CSessionData::LookUpAccess(name, id);
  }
  const TestAccount *Find(const std::string &name) const {
    for (const TestAccount &account : accounts) {
      if (account.name == name) return &account;
    }
    return nullptr;
  }
  void OnLoggedIn() override { loggedIn++; }

  std::vector<TestAccount> accounts;
  int loggedIn = 0;
  bool negotiate = false;
  u32 localText = 0, remoteText = 0, localCipher = 0, remoteCipher = 0;
  void *extra = nullptr;
};

// A client CipherSocket connected to a server CipherSocket whose Serve
// loop runs on a thread; Serve is called again while a handler ended it to
// negotiate (result 1 with context.negotiate set).
class Relay;

class ServedPair {
 public:
  // With a relay the client's stream goes through it.
  explicit ServedPair(SessionHandler handler, Relay *relay = nullptr);
  void StartServing(int fd) {
    EXPECT_EQ(server.Attach(fd), 0);
    thread_ = std::thread([this] {
      int result;
      for (;;) {
        result = server.Serve(handler_, &context);
        if (result != 1 || !context.negotiate) break;
        context.negotiate = false;
        NegotiateTextFlags(context.localText, context.remoteText, &server);
        NegotiateCipher(context.localCipher, context.remoteCipher, &server);
      }
      serveResult = result;
      finished = true;
    });
  }
  ~ServedPair() { Stop(); }
  // Ends the client side and waits for Serve to return.
  int Stop() {
    client.Close();
    if (thread_.joinable()) thread_.join();
    server.Close();
    return serveResult;
  }

  CipherSocket client;
  CipherSocket server;
  TestContext context;
  std::atomic<int> serveResult{-100};
  std::atomic<bool> finished{false};

 private:
  Listener listener_;
  SessionHandler handler_;
  std::thread thread_;
};

// Forwards one connection between a client and a server port, keeping a
// copy of every byte the client sent.
class Relay {
 public:
  Relay() = default;
  void Start(int serverPort) {
    thread_ = std::thread([this, serverPort] {
      int from = listener_.Accept();
      int to = ConnectLoopback(serverPort);
      pollfd ends[2] = {{from, POLLIN, 0}, {to, POLLIN, 0}};
      char buffer[65536];
      for (bool open = true; open;) {
        if (poll(ends, 2, 10000) <= 0) break;
        for (int i = 0; i < 2 && open; i++) {
          if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = read(ends[i].fd, buffer, sizeof buffer);
          if (n <= 0 || write(ends[1 - i].fd, buffer, static_cast<size_t>(n)) != n) {
            open = false;
            break;
          }
          if (i == 0) {
            std::lock_guard<std::mutex> hold(lock_);
            sent_.append(buffer, static_cast<size_t>(n));
          }
        }
      }
      close(from);
      close(to);
    });
  }
  ~Relay() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }
  std::string Sent() {
    std::lock_guard<std::mutex> hold(lock_);
    return sent_;
  }
  void Forget() {
    std::lock_guard<std::mutex> hold(lock_);
    sent_.clear();
  }

 private:
  Listener listener_;
  std::thread thread_;
  std::mutex lock_;
  std::string sent_;
};

inline ServedPair::ServedPair(SessionHandler handler, Relay *relay) : handler_(handler) {
  if (relay) relay->Start(listener_.port());
  EXPECT_EQ(client.Attach(ConnectLoopback(relay ? relay->port() : listener_.port())), 0);
  StartServing(listener_.Accept());
}

}  // namespace session_test
