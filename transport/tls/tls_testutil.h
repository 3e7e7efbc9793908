// Test helpers for TLS: programs run as child processes, a test PKI made by
// the openssl command-line tool in a temporary directory, and a loopback
// peer process whose first output line is its port.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/qor_file_testutil.h"
#include "transport/tls/tls.h"

extern char **environ;

namespace tls_test {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

inline std::vector<char *> c_argv(std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  return argv;
}

// Runs a program quietly; its exit status, or -1.
inline int run(std::vector<std::string> args) {
  std::vector<char *> argv = c_argv(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A child process that prints the port it listens on as its first line;
// stopped when the object goes.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) abort();
    std::vector<char *> argv = c_argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = atoi(line.c_str());
  }
  ~PeerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A blocking TCP connection to 127.0.0.1:port that gives up on a silent
// peer after a while instead of hanging; -1 on failure.
inline int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval patience{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A test PKI: a trusted root with an intermediate, an unknown root, and
// certificates for "localhost" and 127.0.0.1 that are valid, expired or from
// the unknown root, plus a client certificate with its key in every form.
// Every key and PKCS#12 pass phrase is "secret" where one is used.
class TestPki {
 public:
  TestPki() {
    write_file(dir_ / "ext.cnf",
               "[ca]\nbasicConstraints=critical,CA:TRUE\n"
               "keyUsage=critical,keyCertSign,cRLSign\n"
               "[server]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
               "[client]\nextendedKeyUsage=clientAuth\n");
    self_signed("ca", "Test Root");
    self_signed("other_ca", "Unknown Root");
    issue("inter", "Test Intermediate", "ca", "ca", "30");
    issue("server", "localhost", "ca", "server", "30");
    issue("expired", "localhost", "ca", "server", "-1");
    issue("stranger", "localhost", "other_ca", "server", "30");
    issue("leaf", "leaf", "inter", "server", "30");
    issue("client", "Test Client", "inter", "client", "30", "rsa:2048");
    check(run({"openssl", "x509", "-in", path("client.pem"), "-outform", "DER", "-out",
               path("client.der")}));
    check(run({"openssl", "rsa", "-in", path("client.key"), "-outform", "DER", "-traditional",
               "-out", path("client.key.der")}));
    check(run({"openssl", "pkey", "-in", path("client.key"), "-aes256", "-passout",
               "pass:secret", "-out", path("client.enc.key")}));
    write_file(path("client_chain.pem"), read("inter.pem") + read("ca.pem"));
    check(run({"openssl", "pkcs12", "-export", "-in", path("client.pem"), "-inkey",
               path("client.key"), "-certfile", path("client_chain.pem"), "-passout",
               "pass:secret", "-out", path("client.p12")}));
  }

  std::string path(const std::string &name) const { return dir_ / name; }
  std::string read(const std::string &name) const { return read_file(path(name)); }
  // A certificate in DER.
  std::string der(const std::string &name) const {
    check(run({"openssl", "x509", "-in", path(name + ".pem"), "-outform", "DER", "-out",
               path(name + ".cert.der")}));
    return read(name + ".cert.der");
  }

 private:
  static void check(int status) {
    if (status != 0) abort();
  }
  void self_signed(const std::string &name, const std::string &cn) {
    check(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path(name + ".key"), "-out",
               path(name + ".pem"), "-subj", "/CN=" + cn, "-days", "30", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"}));
  }
  void issue(const std::string &name, const std::string &cn, const std::string &issuer,
             const std::string &section, const std::string &days,
             const std::string &key = "ec") {
    std::vector<std::string> req = {"openssl", "req", "-new", "-newkey", key, "-nodes",
                                    "-keyout", path(name + ".key"), "-out",
                                    path(name + ".csr"), "-subj", "/CN=" + cn};
    if (key == "ec") {
      req.push_back("-pkeyopt");
      req.push_back("ec_paramgen_curve:prime256v1");
    }
    check(run(req));
    check(run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA",
               path(issuer + ".pem"), "-CAkey", path(issuer + ".key"), "-CAcreateserial",
               "-days", days, "-extfile", path("ext.cnf"), "-extensions", section, "-out",
               path(name + ".pem")}));
  }

  TempDir dir_;
};

// Moves everything `from` has to send into `to`: the input code, 0 when
// nothing was waiting.
inline int transfer(tls_session *from, tls_session *to) {
  int code = TLS_OK;
  while (tls_session_pending_output(from) > 0) {
    char buf[16384];
    u64 len = sizeof buf;
    if (tls_session_take_output(from, buf, &len) != TLS_OK) return TLS_FAILED;
    code = tls_session_put_input(to, buf, len);
    if (code != TLS_OK && code != TLS_NEED_MORE_INPUT) return code;
  }
  return code;
}

// Drives a started client and server session of this layer into each other
// until both have finished their handshakes: 0 or the first failing code.
inline int pump_handshake(tls_session *client, tls_session *server) {
  for (int round = 0; round < 20; ++round) {
    int code = transfer(client, server);
    if (code != TLS_OK && code != TLS_NEED_MORE_INPUT) return code;
    code = transfer(server, client);
    if (code != TLS_OK && code != TLS_NEED_MORE_INPUT) return code;
    if (!tls_session_in_handshake(client) && !tls_session_in_handshake(server) &&
        tls_session_pending_output(client) == 0 && tls_session_pending_output(server) == 0)
      return TLS_OK;
  }
  return TLS_FAILED;
}

inline int handshake_in_memory(tls_session *client, tls_session *server) {
  tls_session_start(server);
  tls_session_start(client);
  return pump_handshake(client, server);
}

inline bool send_output(tls_session *session, int fd) {
  while (tls_session_pending_output(session) > 0) {
    char buf[4096];
    u64 len = sizeof buf;
    if (tls_session_take_output(session, buf, &len) != TLS_OK) return false;
    if (send(fd, buf, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) return false;
  }
  return true;
}

// A client handshake over a connected socket, pumped as a transport does:
// 0, the failing input code, or 200 when the peer closed.
inline int handshake_over(tls_session *session, int fd) {
  tls_session_start(session);
  while (tls_session_in_handshake(session)) {
    if (!send_output(session, fd)) return TLS_FAILED;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return TLS_FAILED;
    int code = tls_session_put_input(session, buf, static_cast<size_t>(n));
    if (code != TLS_OK && code != TLS_NEED_MORE_INPUT) {
      send_output(session, fd);  // the alert
      return code;
    }
  }
  return send_output(session, fd) ? TLS_OK : TLS_FAILED;
}

// Sends a line and reads the answer line, as plaintext over the session.
inline std::string exchange_line(tls_session *session, int fd, const std::string &line) {
  std::string text = line + "\n";
  if (tls_session_write(session, text.data(), text.size()) != TLS_OK) return "<write failed>";
  if (!send_output(session, fd)) return "<send failed>";
  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    if (tls_session_pending_plaintext(session) == 0) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      int code = tls_session_put_input(session, buf, static_cast<size_t>(n));
      if (code != TLS_OK && code != TLS_NEED_MORE_INPUT) return "<input failed>";
      continue;
    }
    char buf[4096];
    u64 len = sizeof buf;
    if (tls_session_read(session, buf, &len) != TLS_OK) return "<read failed>";
    answer.append(buf, len);
  }
  return answer.substr(0, answer.find('\n'));
}

}  // namespace tls_test
