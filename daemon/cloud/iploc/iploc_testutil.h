// The scripted IP-location service (or proxy) of the tests: a Python
// process on 127.0.0.1 that records each request and answers with the
// reply in force.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace iploc_test {

inline std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One recorded request.
struct Request {
  std::string target;   // "POST /path" or "POST http://host:port/path"
  std::string headers;  // "name: value" lines, names in lower case
  std::string body;
};

class FakeService {
 public:
  // A proxy asks for credentials with 407 first.
  enum Kind { SERVICE, PROXY };
  explicit FakeService(int port = 0, Kind kind = SERVICE) {
    char tmpl[] = "/tmp/iploc_test.XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    mkdir((dir_ + "/log").c_str(), 0700);
    Reply(200, "");
    std::vector<std::string> args = {TROV_TEST_PYTHON, "-B", TROV_TEST_IPLOC_SERVICE, "--port",
                                     std::to_string(port), "--port-file", dir_ + "/port",
                                     "--log", dir_ + "/log", "--reply", dir_ + "/reply"};
    if (kind == PROXY) args.push_back("--challenge");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The service writes its port once it listens; startup is slow on a
    // loaded machine, so wait generously.
    for (int i = 0; i < 600 && port_ == 0 && pid_ > 0; i++) {
      std::string text = read_text(dir_ + "/port");
      if (!text.empty()) port_ = std::stoi(text);
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(port_, 0) << "the fake service did not start";
  }
  ~FakeService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (dir_.rfind("/tmp/iploc_test.", 0) == 0) {
      pid_t rm;
      std::vector<char *> argv = {const_cast<char *>("rm"), const_cast<char *>("-rf"), &dir_[0],
                                  nullptr};
      if (posix_spawnp(&rm, "rm", nullptr, nullptr, argv.data(), environ) == 0) {
        waitpid(rm, nullptr, 0);
      }
    }
  }

  int port() const { return port_; }

  // The answer to every later request.
  void Reply(int status, const std::string &body) {
    write_text(dir_ + "/reply.tmp", std::to_string(status) + "\n" + body);
    rename((dir_ + "/reply.tmp").c_str(), (dir_ + "/reply").c_str());
  }

  std::vector<Request> Requests() const {
    std::vector<Request> out;
    for (int n = 1;; n++) {
      std::string base = dir_ + "/log/" + std::to_string(n);
      if (access((base + ".target").c_str(), F_OK) != 0) break;
      out.push_back({read_text(base + ".target"), read_text(base + ".headers"),
                     read_text(base + ".body")});
    }
    return out;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The request document as the service expects it, written out by hand.
const char kRequestDocument[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<IPLOC>\n"
    " <SECTION ID=\"2000304\">\n"
    "  <IPLOCREQUEST>\n"
    "  </IPLOCREQUEST>\n"
    " </SECTION>\n"
    "</IPLOC>\n";

// A reply of the service with the given nodes inside IPLOCRESPONSE.
inline std::string ReplyDocument(const std::string &nodes, const std::string &id = "2000304") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<IPLOC><SECTION ID=\"" + id +
         "\"><IPLOCRESPONSE>" + nodes + "</IPLOCRESPONSE></SECTION></IPLOC>\n";
}

inline std::string Node(const std::string &name, const std::string &type,
                        const std::string &value) {
  return "<NODE NAME=\"" + name + "\" TYPE=\"" + type + "\" VALUE=\"" + value + "\"></NODE>";
}

}  // namespace iploc_test
