// The update HTTP client's low-speed window against a loopback server that
// paces its answers: a head or a chunked body dripped below the floor ends
// the download as a lost connection, an answer above it arrives however
// many windows it spans unless a deadline ends it first. Protocol seconds
// are shortened to 20 ms.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "transport/http/http_client.h"
#include "transport/http/http_testutil.h"
#include "platform/qor_time.h"
#include "transport/http/protocol.h"
#include "transport/tls/tls_testutil.h"

namespace {

using tls_test::TempDir;

constexpr int kSecondMs = 20;

// What one answer sends: pieces, each after its pause.
struct Piece {
  std::string bytes;
  int pause_ms;
};
using Answer = std::vector<Piece>;

// One byte of text every pause_ms.
Answer dripped(const std::string &text, int pause_ms) {
  Answer out;
  for (char c : text) out.push_back({std::string(1, c), pause_ms});
  return out;
}

// Answers the requests of one connection in order, pacing each answer,
// until the client hangs up or the test ends.
class PacedServer {
 public:
  explicit PacedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    listener_ = http_test::loopback_listener(1, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PacedServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  PacedServer(const PacedServer &) = delete;
  PacedServer &operator=(const PacedServer &) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static bool ReadHead(int fd) {
    std::string data;
    char c;
    while (data.size() < 4 || data.compare(data.size() - 4, 4, "\r\n\r\n") != 0) {
      if (recv(fd, &c, 1, 0) != 1) return false;
      data += c;
    }
    return true;
  }
  // Sleeps in short steps, so that the test's end is not held up.
  bool Pause(int ms) {
    for (int slept = 0; slept < ms; slept += 5) {
      if (stop_) return false;
      usleep(5000);
    }
    return !stop_;
  }
  void Serve() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    for (const Answer &answer : answers_) {
      if (!ReadHead(fd)) break;
      bool sent = true;
      for (const Piece &piece : answer) {
        sent = Pause(piece.pause_ms) &&
               send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(piece.bytes.size());
        if (!sent) break;
      }
      if (!sent) break;
    }
    close(fd);
  }

  std::vector<Answer> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LowSpeed : public testing::Test {
 protected:
  void SetUp() override { protocol_set_second_ms(kSecondMs); }
  void TearDown() override { protocol_set_second_ms(1000); }

  int Download(PacedServer *server, std::string *body, u64 deadline_ms = 0) {
    CTcpProtocol protocol;
    CHttpTransport transport(&protocol, false);
    transport.SetDeadline(deadline_ms);
    http_answer_info info{};
    const std::string out = dir_ / "out";
    static const UpdateOptions options{};
    const std::string host = server->host();
    const int result = transport.Download(XFER_OP_GET, host.c_str(), "/", "f", out.c_str(), false,
                                          &options, &info, 1, 0, 0, nullptr, 0, nullptr);
    *body = tls_test::read_file(out);
    return result;
  }

  TempDir dir_;
};

const std::string kProbe = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(LowSpeed, ADrippedAnswerEndsAsALostConnection) {
  // A byte every 5 protocol seconds: far below the floor, yet each read
  // comes well within a read's time-out.
  const int pause_ms = 5 * kSecondMs;
  Answer dripped_body{{kChunkedHead, 0}};
  for (int i = 0; i < 200; ++i) dripped_body.push_back({"1\r\nx\r\n", pause_ms});
  const struct {
    const char *what;
    std::vector<Answer> answers;
  } rows[] = {
      {"the probe's head", {dripped(kProbe, pause_ms)}},
      {"the main head", {{{kProbe, 0}}, dripped(kChunkedHead, pause_ms)}},
      {"a chunked body", {{{kProbe, 0}}, dripped_body}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    PacedServer server(row.answers);
    std::string body;
    EXPECT_EQ(Download(&server, &body), XFER_CONNECTION_LOST);
    // The window is 60 protocol seconds: about a dozen dripped bytes.
    EXPECT_LT(body.size(), 40u);
  }
}

TEST_F(LowSpeed, AnAnswerAboveTheFloorArrivesAcrossManyWindows) {
  // 16 KiB every 3 protocol seconds, about five times the floor, for some
  // 140 protocol seconds: more than two windows.
  const std::string piece(16 << 10, 'p');
  Answer body{{kChunkedHead, 0}};
  std::string expected;
  for (int i = 0; i < 48; ++i) {
    body.push_back({"4000\r\n" + piece + "\r\n", 3 * kSecondMs});
    expected += piece;
  }
  body.push_back({"0\r\n\r\n", 0});
  PacedServer server({{{kProbe, 0}}, body});
  std::string got;
  EXPECT_EQ(Download(&server, &got), XFER_OK);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// Above the floor, the deadline still ends it: as a read that timed out,
// with what arrived before it kept no further than the deadline allowed.
TEST_F(LowSpeed, ADeadlineEndsAnAnswerAboveTheFloor) {
  const std::string piece(16 << 10, 'p');
  Answer body{{kChunkedHead, 0}};
  for (int i = 0; i < 48; ++i) body.push_back({"4000\r\n" + piece + "\r\n", 3 * kSecondMs});
  body.push_back({"0\r\n\r\n", 0});
  PacedServer server({{{kProbe, 0}}, body});
  std::string got;
  // A deadline of some 20 protocol seconds: a fraction of the 48 pieces.
  EXPECT_EQ(Download(&server, &got, qor_clock_ms() + 20 * kSecondMs), XFER_CONNECTION_LOST);
  EXPECT_LT(got.size(), 48 * piece.size());
  // One already past fails at the first read.
  PacedServer late({{{kProbe, 0}}, body});
  EXPECT_EQ(Download(&late, &got, qor_clock_ms() - 1), XFER_CONNECTION_LOST);
}

}  // namespace
