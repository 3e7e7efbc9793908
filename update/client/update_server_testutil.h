// A loopback nginx for the update client's tests, serving a directory of
// its own, with "/locked/" behind Basic authentication, "/slow/" sent at
// 2 KiB a second, "/broken/" answering 500, and "/cut/" stalling (a byte a
// second) after the first kCutAfter bytes of each answer, head included.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "transport/http/http_servers_testutil.h"
#include "update/client/package_testutil.h"

namespace update_test {

// nginx logs a request after its answer went out, so a client may be done
// before its line is written. Returns once every request that finished
// before the call is in the access log at log: one worker logs requests in
// the order they finish, so a marker request of our own, once logged,
// follows them.
inline void wait_logged(int port, const std::string &log) {
  static int markers = 0;
  const std::string marker = "/.log-marker-" + std::to_string(++markers);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool asked = false;
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    const std::string text = "GET " + marker + " HTTP/1.0\r\n\r\n";
    if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
      asked = true;
      char buffer[512];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    }
  }
  close(fd);
  // A safety net of 30 s against a server that died, never a measurement.
  const std::string marker_line = "\"GET " + marker + " ";
  for (int tries = 0; asked && tries < 600; ++tries) {
    if (read_text(log).find(marker_line) != std::string::npos) return;
    usleep(50 * 1000);
  }
}

// nginx serving root, with "/locked/" behind Basic authentication.
class Server {
 public:
  static constexpr int kCutAfter = 1140;
  explicit Server(const std::string &dir) : dir_(dir) {
    mkdir((dir + "/temp").c_str(), 0755);
    mkdir(root().c_str(), 0755);
    mkdir((root() + "/locked").c_str(), 0755);
    write_text(dir + "/users", "user:{PLAIN}secret\n");
    port_ = http_test::free_port();
    std::string conf = "daemon off; master_process off; worker_processes 1;\nerror_log " + dir +
                       "/error.log; pid " + dir +
                       "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n";
    for (const char *temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + temp + "_temp_path " + dir + "/temp;\n";
    conf += "  server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + root() +
            "; access_log " + dir + "/access.log;\n" +
            "    location /locked/ { auth_basic \"updates\"; auth_basic_user_file " + dir +
            "/users; }\n    location /slow/ { limit_rate 2k; }\n"
            "    location /broken/ { return 500; }\n"
            "    location /cut/ { limit_rate_after " +
            std::to_string(kCutAfter) + "; limit_rate 1; }\n  }\n}\n";
    write_text(dir + "/nginx.conf", conf);
    process_ = std::make_unique<http_test::ServerProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e",
                                 dir + "/error.log"},
        port_);
  }
  bool ready() const { return process_->ready(); }
  std::string root() const { return dir_ + "/www"; }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // Serves bytes at path (relative to the root) -> the address.
  std::string serve(const std::string &path, const std::string &bytes) const {
    const std::string file = root() + "/" + path;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    write_text(file, bytes);
    return url(path);
  }
  // GET requests of path in the access log, once every finished request is
  // in it (see wait_logged).
  int gets(const std::string &path) const {
    wait_logged(port_, dir_ + "/access.log");
    std::istringstream lines(read_text(dir_ + "/access.log"));
    int count = 0;
    for (std::string line; std::getline(lines, line);)
      count += line.find("\"GET /" + path + " ") != std::string::npos;
    return count;
  }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<http_test::ServerProcess> process_;
};

}  // namespace update_test
