// Request heads as a recording loopback server receives them, byte for
// byte: GET with a query, POST with a body, a proxied GET and streamed
// uploads in both body modes; and the heads refused for what they hold.
#include <gtest/gtest.h>

#include "transport/http/http.h"
#include "transport/http/http_head.h"
#include "transport/tls/tls_testutil.h"

namespace {

using tls_test::PeerProcess;
using tls_test::TempDir;

// Runs real requests against a Python server on the loopback address and compares the bytes it
// wrote to a file with the expected text. Each test gets its own temporary directory and server
// process, so recordings do not mix between tests. Within one test the recording grows, and the
// streamed test counts entries to find its own. The last test needs no server and calls the head
// builder directly.
class HttpHeadTest : public ::testing::Test {
 protected:
  HttpHeadTest()
      : peer_({"/usr/bin/python3", HTTP_RECORDING_SERVER, dir_ / "record"}),
        port_(std::to_string(peer_.port())) {}

  // Splits the file into messages, each stored as a four-byte big-endian length and then that many
  // bytes. The file is read again from its start on every call, so the result holds all messages
  // of the test so far.
  std::vector<std::string> recorded() {
    std::string data = tls_test::read_file(dir_ / "record");
    std::vector<std::string> out;
    // Fewer than four remaining bytes cannot hold a length, so the loop ends there.
    for (size_t at = 0; at + 4 <= data.size();) {
      // The casts to unsigned char keep bytes above 0x7F from turning negative. The bytes 00 00 01
      // 02 give 258.
      size_t len = (static_cast<unsigned char>(data[at]) << 24) |
                   (static_cast<unsigned char>(data[at + 1]) << 16) |
                   (static_cast<unsigned char>(data[at + 2]) << 8) |
                   static_cast<unsigned char>(data[at + 3]);
      out.push_back(data.substr(at + 4, len));
      at += 4 + len;
    }
    return out;
  }

  // The null fourth member means no proxy, so requests go straight to the recording server.
  http_server_info server(const char *path) {
    return {"127.0.0.1", static_cast<u32>(peer_.port()), path, nullptr, 0, 0, 0};
  }

  // Members are built in declaration order: the server's arguments need the directory, and the
  // port text needs the running server. Destruction runs the other way, so the server goes before
  // its directory.
  TempDir dir_;
  PeerProcess peer_;
  std::string port_;
};

TEST_F(HttpHeadTest, GetWithQueryAndExtraHeaders) {
  // The path has no leading slash; the request adds it, as the expected "/dir/file" shows.
  http_server_info info = server("dir/file");
  char buf[16];
  http_body_info body{0, nullptr, "x y/z", nullptr, sizeof buf, buf};
  ASSERT_EQ(http_request_perform(HTTP_OP_GET, &info, nullptr, &body, "X-Extra: 1\r\n", 10,
                                 nullptr, nullptr),
            HTTP_OK);
  // The call replaces the buffer's capacity in receive_size with the number of bytes received.
  EXPECT_EQ(std::string(buf, body.receive_size), "ok");
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0], "GET /dir/file?x%20y%2Fz HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
                               "\r\nConnection: Keep-Alive\r\nX-Extra: 1\r\n\r\n");
}

TEST_F(HttpHeadTest, PostWithBody) {
  http_server_info info = server("/up");
  char buf[16];
  http_body_info body{3, "abc", nullptr, "text/plain", sizeof buf, buf};
  ASSERT_EQ(http_request_perform(HTTP_OP_POST, &info, nullptr, &body, nullptr, 10, nullptr,
                                 nullptr),
            HTTP_OK);
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0], "POST /up HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
                               "\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                               "Connection: Keep-Alive\r\n\r\nabc");
}

TEST_F(HttpHeadTest, ProxiedGetUsesTheAbsoluteForm) {
  // The name origin.test is never connected to: the connection goes to the proxy address, which
  // here is the recording server.
  http_server_info info{"origin.test", 8080, "/p", "127.0.0.1", static_cast<u32>(peer_.port()),
                        0, 0};
  char buf[16];
  http_body_info body{0, nullptr, nullptr, nullptr, sizeof buf, buf};
  ASSERT_EQ(http_request_perform(HTTP_OP_GET, &info, nullptr, &body, nullptr, 10, nullptr,
                                 nullptr),
            HTTP_OK);
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0],
            "GET http://origin.test:8080/p HTTP/1.1\r\nHost: origin.test:8080\r\n"
            "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST_F(HttpHeadTest, StreamedUploadsInBothBodyModes) {
  http_server_info info = server("/s");
  // Each case opens an upload of "hello", once with its length known and once in chunks, and names
  // the framing header and body bytes expected on the wire.
  struct {
    u64 length;
    std::string framing;
    std::string body;
  } cases[] = {
      {5, "Content-Length: 5\r\n", "hello"},
      {static_cast<u64>(-1), "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
  };
  // Opening a streamed upload first sends a POST without body. It carries neither the content type
  // nor the extra headers; both appear only in the second head.
  const std::string empty_post = "POST /s HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
                                 "\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n";
  // Messages recorded by earlier cases. Each case adds two, so the first one checks entries 0 and
  // 1 and the second one entries 2 and 3.
  size_t seen = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.framing);
    http_body_info body{c.length, nullptr, nullptr, "application/octet-stream", 0, nullptr};
    http_request *req = nullptr;
    ASSERT_EQ(http_request_open(HTTP_OP_POST, &info, nullptr, &body, &req, "X-Up: 1\r\n", 10,
                                nullptr, nullptr),
              HTTP_OK);
    EXPECT_EQ(http_request_write_body(req, "hello", 5), HTTP_OK);
    // A known length completes itself with the fifth byte, while a chunked body needs an empty
    // write to send its final "0" chunk.
    if (c.length == static_cast<u64>(-1)) {
      EXPECT_EQ(http_request_write_body(req, nullptr, 0), HTTP_OK);
    }
    // State 3 means that the body is sent and the answer not yet read.
    EXPECT_EQ(http_request_state(req), 3);
    char buf[16];
    u64 got = 0;
    EXPECT_EQ(http_request_read(req, buf, sizeof buf, &got, 1), HTTP_OK);
    EXPECT_EQ(std::string(buf, got), "ok");
    // The first read returned the whole answer, so the next one reports the end instead of data.
    EXPECT_EQ(http_request_read(req, buf, sizeof buf, &got, 1), HTTP_END);
    EXPECT_EQ(http_request_close(req), HTTP_OK);
    std::vector<std::string> heads = recorded();
    ASSERT_EQ(heads.size(), seen + 2);
    EXPECT_EQ(heads[seen], empty_post);
    EXPECT_EQ(heads[seen + 1], "POST /s HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
                                   "\r\nContent-Type: application/octet-stream\r\n" + c.framing +
                                   "Connection: Keep-Alive\r\nX-Up: 1\r\n\r\n" + c.body);
    seen = heads.size();
  }
}

// Each wide text, from host and path to query and extra headers, must reach the server as the same
// bytes the narrow form would send.
TEST_F(HttpHeadTest, WideFormsConvertEveryText) {
  http_server_info_wide info{L"127.0.0.1", static_cast<u32>(peer_.port()), L"w", nullptr, 0, 0,
                             0};
  char buf[16];
  http_body_info_wide body{0, nullptr, L"q r", nullptr, sizeof buf, buf};
  ASSERT_EQ(http_request_perform_wide(HTTP_OP_GET, &info, nullptr, &body, L"X-W: 1\r\n", 10,
                                      nullptr, nullptr),
            HTTP_OK);
  EXPECT_EQ(std::string(buf, body.receive_size), "ok");
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0], "GET /w?q%20r HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
                               "\r\nConnection: Keep-Alive\r\nX-W: 1\r\n\r\n");

  // Without a receive buffer the answer is read through the request handle, so its head can be
  // asked about first.
  http_body_info_wide stream{0, nullptr, nullptr, nullptr, 0, nullptr};
  http_request *req = nullptr;
  ASSERT_EQ(http_request_open_wide(HTTP_OP_GET, &info, nullptr, &stream, &req, nullptr, 10,
                                   nullptr, nullptr),
            HTTP_OK);
  wchar_t *type = nullptr;
  // The server's answer names no content type, which has its own result code and is not an empty
  // text.
  EXPECT_EQ(http_request_get_content_type_wide(req, &type), HTTP_NO_CONTENT_TYPE);
  u64 length = 0;
  EXPECT_EQ(http_request_get_content_length(req, &length), HTTP_OK);
  // Two bytes is the length of "ok".
  EXPECT_EQ(length, 2u);
  http_request_close(req);
}

TEST(HttpHeadText, RefusesWhatWouldChangeTheHead) {
  struct {
    const char *what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(http_request_head *);
    int expected;
  } cases[] = {
      {"plain", [](http_request_head *) {}, HTTP_OK},
      {"CR in host", [](http_request_head *h) { h->host = "a\rb"; }, HTTP_INVALID},
      {"space in host", [](http_request_head *h) { h->host = "a b"; }, HTTP_INVALID},
      {"space in path", [](http_request_head *h) { h->path = "/a b"; }, HTTP_INVALID},
      {"LF in query", [](http_request_head *h) { h->query = "a\nb"; }, HTTP_INVALID},
      {"LF in content type", [](http_request_head *h) { h->content_type = "a\nX: y"; },
       HTTP_INVALID},
      {"lone LF in extra headers", [](http_request_head *h) { h->extra_headers = "A: b\nC: d\r\n"; },
       HTTP_INVALID},
      {"extra headers without line end", [](http_request_head *h) { h->extra_headers = "A: b"; },
       HTTP_INVALID},
      {"two extra headers", [](http_request_head *h) { h->extra_headers = "A: b\r\nC: d\r\n"; },
       HTTP_OK},
      {"no method", [](http_request_head *h) { h->method.clear(); }, HTTP_SEND_FAILED},
      {"no path", [](http_request_head *h) { h->path.clear(); }, HTTP_SEND_FAILED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a valid head and changes at most one field, so a refusal can come
    // only from that change.
    http_request_head head;
    head.method = "GET";
    head.host = "example.test";
    head.port = 80;
    head.path = "/";
    c.change(&head);
    http_secret text;
    EXPECT_EQ(http_build_request_head(head, &text), c.expected);
  }
}

}  // namespace
