// Test helpers for the resolver's network tests: a temporary directory, a
// child process that is killed with its test, and a raw datagram question.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace resolver_testing {

struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/resolver-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Starts argv; with a non-empty ready text, waits for that line on the
  // child's standard output.
  void Start(const std::vector<std::string> &argv, const std::string &ready) {
    int out[2];
    if (pipe(out) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    if (!ready.empty()) {
      FILE *in = fdopen(out[0], "r");
      char line[256] = "";
      if (!fgets(line, sizeof line, in) || ready + "\n" != line) abort();
      fclose(in);
    } else {
      close(out[0]);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Sends one question without EDNS over UDP and tells whether the reply
// had TC set.
inline bool DatagramReplyTruncated(const char *server, const std::string &name, int type) {
  std::vector<unsigned char> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<unsigned char>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, static_cast<unsigned char>(type), 0, 1});
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, server, &to.sin_addr);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  unsigned char reply[4096];
  const ssize_t n = recv(fd, reply, sizeof reply, 0);
  close(fd);
  return n >= 4 && (reply[2] & 0x02) != 0;
}

}  // namespace resolver_testing
