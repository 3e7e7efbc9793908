// Root-test support for the daemon client: a daemon program path of the
// test's own (so the System V keys are never the machine's), discovery
// blocks made to measure, and the fake daemon of tests/fake_daemon run as a
// child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/daemon_discovery.h"
#include "platform/daemon_globals.h"

namespace daemon_testing {

inline std::string &daemon_dir() {
  static std::string dir;
  return dir;
}

// Sets uu_daemon_filename to an empty file in a temporary directory and
// the expected protocol version, once for the test program.
class DaemonPath : public testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/trov-ipc.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    daemon_dir() = dir;
    path_ = daemon_dir() + "/trov_daemon";
    FILE *f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    uu_daemon_filename = path_.c_str();
    uu_check_version = DAEMON_PROTOCOL_VERSION;
  }
  void TearDown() override {
    uu_daemon_filename = nullptr;
    std::string cmd = "rm -rf '" + daemon_dir() + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }

 private:
  std::string path_;
};

inline key_t block_key() { return ftok(uu_daemon_filename, DAEMON_PROJ_DISCOVERY); }

// Removes the segment under the block's key, if any.
inline void remove_block() {
  const int id = shmget(block_key(), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// Creates a block of size bytes holding address at byte 0 and version at
// byte 256 (when the block is large enough), as the calling user -> 0.
inline int write_block(size_t size, const std::string &address, u64 version) {
  const int id = shmget(block_key(), size, IPC_CREAT | IPC_EXCL | 0644);
  if (id < 0) return -1;
  char *at = static_cast<char *>(shmat(id, nullptr, 0));
  if (at == reinterpret_cast<char *>(-1)) return -1;
  memset(at, 0, size);
  memcpy(at, address.data(), std::min(address.size(), size));
  if (size >= 264) memcpy(at + 256, &version, sizeof version);
  shmdt(at);
  return 0;
}

// base made unique to this test program: abstract socket names are shared
// by every sandbox (and every test run) on the machine, and process ids
// repeat across PID namespaces, so the temporary directory's name is used.
inline std::string unique_name(const std::string &base) {
  const std::string &dir = daemon_dir();
  return base + "-" + dir.substr(dir.rfind('.') + 1);
}

// An abstract socket name as the block holds it: a NUL, then the name.
inline std::string abstract(const std::string &name) { return std::string(1, '\0') + name; }

// The fake daemon as a child process; the block is published and read into
// this process's copy once the constructor returns.
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string &socket_name, const std::string &settings = "{}") {
    log_ = daemon_dir() + "/fake-" + std::to_string(counter()++) + ".log";
    std::vector<std::string> args = {"/usr/bin/python3",
                                     script(),
                                     "--daemon-path",
                                     uu_daemon_filename,
                                     "--socket",
                                     "@" + unique_name(socket_name),
                                     "--settings",
                                     settings,
                                     "--log",
                                     log_};
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    control_ = fdopen(to_child[1], "w");
    replies_ = fdopen(from_child[0], "r");
    ready_ = ReadLine() == "ready";
    pid_t creator = 0;
    if (ready_) ready_ = daemon_address_from_shm(&creator) != nullptr && creator == pid_;
  }
  ~FakeDaemon() {
    fclose(control_);  // end of input stops it and removes the block
    int status = 0;
    waitpid(pid_, &status, 0);
    fclose(replies_);
  }
  FakeDaemon(const FakeDaemon &) = delete;
  FakeDaemon &operator=(const FakeDaemon &) = delete;

  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }
  // Runs a control command and waits until it was carried out.
  bool Command(const char *command) {
    fprintf(control_, "%s\n", command);
    fflush(control_);
    return ReadLine() == std::string("done ") + command;
  }
  // The lines the fake logged for the messages it received.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    FILE *f = fopen(log_.c_str(), "r");
    if (!f) return lines;
    char line[8192];
    while (fgets(line, sizeof line, f)) lines.emplace_back(line, strcspn(line, "\n"));
    fclose(f);
    return lines;
  }

 private:
  static int &counter() {
    static int n = 0;
    return n;
  }
  static std::string script() { return TROV_FAKE_DAEMON_SCRIPT; }
  // Lines echo commands, which may carry long scripted replies.
  std::string ReadLine() {
    char *line = nullptr;
    size_t size = 0;
    const ssize_t length = getline(&line, &size, replies_);
    std::string out = length > 0 ? std::string(line, strcspn(line, "\n")) : "";
    free(line);
    return out;
  }

  pid_t pid_ = -1;
  FILE *control_ = nullptr;
  FILE *replies_ = nullptr;
  std::string log_;
  bool ready_ = false;
};

}  // namespace daemon_testing
