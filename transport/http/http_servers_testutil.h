// Loopback server processes for HTTPS tests: nginx with a test PKI's
// server certificate, and tinyproxy for CONNECT tunnels, each with its own
// configuration in a temporary directory.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/http/http_testutil.h"
#include "transport/tls/tls_testutil.h"

namespace http_test {

// A server process that is stopped when the object goes; ready once its
// port accepts connections.
class ServerProcess {
 public:
  // Starts the program and returns once the port answers, the child has exited or the tries run
  // out. Nothing is thrown on failure, so callers have to look at ready().
  ServerProcess(std::vector<std::string> args, int port) {
    std::vector<char *> argv = tls_test::c_argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A failed spawn leaves pid_ unspecified, so it is set back to -1, which also skips the wait
    // below.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // At most 500 tries with a 20 ms pause, about 10 seconds of sleep in all.
    for (int tries = 0; pid_ > 0 && tries < 500; ++tries) {
      int fd = tls_test::connect_loopback(port);
      if (fd >= 0) {
        close(fd);
        ready_ = true;
        break;
      }
      // Notices a server that quit early, for example over a bad configuration, without waiting
      // out all the tries. The call also reaps the child, so pid_ must be dropped: the system may
      // give that number to another process.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
  }
  ~ServerProcess() {
    // kill with -1 would signal every process the user may signal, and with 0 the whole process
    // group.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waits for the exit, so no zombie stays behind and the server is gone before the destructor
    // returns.
    waitpid(pid_, nullptr, 0);
  }
  // A copy would stop and reap the same process a second time.
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  // Set once by the constructor; it does not follow a server that exits later.
  bool ready_ = false;
};

// nginx serving dir/www over HTTPS on tls_port (127.0.0.1 and 127.0.0.2),
// TLS 1.3 only on tls13_port, and plain HTTP on plain_port. "/away"
// redirects to plain HTTP.
class Nginx {
 public:
  Nginx(const tls_test::TestPki &pki, const std::string &dir)
      : tls_port_(free_port()), tls13_port_(free_port()), plain_port_(free_port()) {
    // Has to exist before a test writes files to serve, as the configuration names it as the root.
    mkdir((dir + "/www").c_str(), 0755);
    // All five temporary paths of nginx point here, which keeps it out of its built-in directories
    // that may need other rights.
    mkdir((dir + "/temp").c_str(), 0755);
    std::string temp = dir + "/temp";
    // Shared by both TLS servers, so they present the same certificate and differ in their
    // protocols and addresses.
    std::string ssl = "ssl_certificate " + pki.path("server.pem") + "; ssl_certificate_key " +
                      pki.path("server.key") + ";\n";
    // With "daemon off" and "master_process off" nginx stays one foreground process, so the pid
    // that was spawned is the server itself and SIGTERM reaches it directly.
    std::string conf =
        "daemon off; master_process off; worker_processes 1;\n"
        "error_log " + dir + "/error.log; pid " + dir + "/nginx.pid;\n"
        "events { worker_connections 64; }\n"
        "http { access_log off; client_body_temp_path " + temp + "; proxy_temp_path " + temp +
        "; fastcgi_temp_path " + temp + "; uwsgi_temp_path " + temp + "; scgi_temp_path " +
        temp + ";\n"
        "  server { listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl; listen 127.0.0.2:" +
        std::to_string(tls_port_) + " ssl; " + ssl + "    ssl_protocols TLSv1.2 TLSv1.3; root " +
        dir + "/www;\n    location = /away { return 302 http://127.0.0.1:" +
        std::to_string(plain_port_) + "/file; } }\n"
        "  server { listen 127.0.0.1:" + std::to_string(tls13_port_) + " ssl; " + ssl +
        "    ssl_protocols TLSv1.3; root " + dir + "/www; }\n"
        "  server { listen 127.0.0.1:" + std::to_string(plain_port_) + "; root " + dir +
        "/www; }\n"
        "}\n";
    tls_test::write_file(dir + "/nginx.conf", conf);
    // The configuration must be on disk by now, because the constructor starts nginx at once.
    // Readiness is probed on the plain port, where a bare connect needs no handshake. The -e
    // option sends messages from before the configuration is read to the same log.
    process_.reset(new ServerProcess({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf",
                                      "-e", dir + "/error.log"},
                                     plain_port_));
  }

  bool ready() const { return process_->ready(); }
  int tls_port() const { return tls_port_; }
  int tls13_port() const { return tls13_port_; }
  int plain_port() const { return plain_port_; }

 private:
  // The ports are declared before process_ and chosen in the initializer list, since the
  // configuration text and the readiness probe both need them.
  int tls_port_, tls13_port_, plain_port_;
  std::unique_ptr<ServerProcess> process_;
};

// tinyproxy on 127.0.0.1; extra configuration lines (e.g. "BasicAuth u p\n")
// are added to its own.
class Tinyproxy {
 public:
  // The name goes into the configuration and log file names, so several proxies can share one
  // directory if their names differ.
  explicit Tinyproxy(const std::string &dir, const std::string &extra = "",
                     const std::string &name = "tinyproxy")
      : port_(free_port()) {
    tls_test::write_file(dir + "/" + name + ".conf",
                         "Port " + std::to_string(port_) +
                             "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 8\n"
                             "LogFile \"" + dir + "/" + name + ".log\"\nLogLevel Info\n" + extra);
    // The -d option keeps tinyproxy in the foreground; a daemon would fork away, and ServerProcess
    // would see its child exit and give up.
    process_.reset(new ServerProcess({"/usr/bin/tinyproxy", "-d", "-c", dir + "/" + name + ".conf"},
                                     port_));
  }
  bool ready() const { return process_->ready(); }
  int port() const { return port_; }

 private:
  int port_;
  // Destroying the owner stops the proxy through ~ServerProcess, so the directory has to outlive
  // this object while the log is in use.
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace http_test
