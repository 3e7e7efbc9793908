// Answers from a scripted raw-socket server: the status mapping, body
// framings, interim answers, the closing rule, early closes and a
// non-blocking head read that gets half a line.
#include <gtest/gtest.h>

#include "transport/http/http.h"
#include "transport/http/http_response.h"
#include "transport/http/http_testutil.h"

namespace {

using http_test::ScriptedServer;
using http_test::Step;

// The mapping does not follow the status class: 201 counts as a redirect along with 301, 302 and
// 307, while 303, 308 and 404 fall to HTTP_STATUS_OTHER. The rows also sit on both sides of the
// range edges, such as 299 and 300 or 499 and 500, so that a shifted limit shows up.
TEST(HttpStatusToResult, Rows) {
  struct {
    u32 status;
    int result;
  } rows[] = {
      {100, HTTP_STATUS_OTHER}, {199, HTTP_STATUS_OTHER}, {200, HTTP_OK},
      {201, HTTP_REDIRECT},     {202, HTTP_STATUS_CLIENT}, {203, HTTP_OK},
      {204, HTTP_OK},           {205, HTTP_OK},           {206, HTTP_STATUS_CLIENT},
      {299, HTTP_STATUS_CLIENT}, {300, HTTP_STATUS_OTHER}, {301, HTTP_REDIRECT},
      {302, HTTP_REDIRECT},     {303, HTTP_STATUS_OTHER}, {304, HTTP_STATUS_OTHER},
      {305, HTTP_USE_PROXY},    {306, HTTP_STATUS_OTHER}, {307, HTTP_REDIRECT},
      {308, HTTP_STATUS_OTHER}, {399, HTTP_STATUS_OTHER}, {400, HTTP_STATUS_CLIENT},
      {401, HTTP_SERVER_AUTH},  {402, HTTP_STATUS_CLIENT}, {403, HTTP_FORBIDDEN},
      {404, HTTP_STATUS_OTHER}, {405, HTTP_METHOD_NOT_ALLOWED}, {406, HTTP_STATUS_CLIENT},
      {407, HTTP_PROXY_AUTH},   {408, HTTP_STATUS_CLIENT}, {499, HTTP_STATUS_CLIENT},
      {500, HTTP_SERVER_ERROR}, {501, HTTP_SERVER_ERROR}, {502, HTTP_BAD_GATEWAY},
      {503, HTTP_UNAVAILABLE},  {504, HTTP_SERVER_ERROR}, {599, HTTP_SERVER_ERROR},
  };
  // EXPECT_EQ goes on after a failure, so the status is streamed out to name the row that broke.
  for (const auto &row : rows) EXPECT_EQ(http_status_to_result(row.status), row.result) << row.status;
}

// Opens a GET against a server that gives one scripted answer, reads the
// body to its end and reports the results.
struct Outcome {
  int open = -1;
  std::string body;
  // Stays -1 when the open fails, because no read is made then; the table rows with a failing open
  // expect that value.
  int end = -1;
  bool still_connected = false;
};

Outcome fetch(const Step &step) {
  ScriptedServer server({step});
  http_server_info info{"127.0.0.1", static_cast<u32>(server.port()), "/", nullptr, 0, 0, 0};
  http_body_info body{0, nullptr, nullptr, nullptr, 0, nullptr};
  http_request *req = nullptr;
  Outcome out;
  // A GET reads its answer head inside the open, so errors in the head come back here, while
  // errors in the body only show in the reads below.
  out.open = http_request_open(HTTP_OP_GET, &info, nullptr, &body, &req, nullptr, 10, nullptr,
                               nullptr);
  if (out.open != HTTP_OK) return out;
  for (;;) {
    // Smaller than most bodies in the table, so that a body has to survive being split: the 13
    // bytes of "hello, world!" need at least two reads.
    char buf[7];
    u64 got = 0;
    // The code that stops the loop is kept, since it alone tells a complete body (HTTP_END) from a
    // cut one (HTTP_EARLY_CLOSE); both cases may deliver the same "hello".
    out.end = http_request_read(req, buf, sizeof buf, &got, 1);
    if (out.end != HTTP_OK) break;
    out.body.append(buf, got);
  }
  u64 length = 0;
  http_request_get_content_length(req, &length);
  http_request_close(req);
  return out;
}

// Chunk sizes are hexadecimal, so "0a" announces the ten bytes of "lo, world!". Both "past 64
// bits" rows use 2^64, the first value that no longer fits: 1 with sixteen zeros in hexadecimal,
// 18446744073709551616 in decimal. A bad Content-Length fails the open, but a bad chunk size fails
// only the read, as it comes after the head. Rows that depend on the connection ending pass true
// as the second value of their Step.
TEST(HttpAnswers, Table) {
  struct {
    const char *what;
    Step step;
    int open;
    std::string body;
    int end;
  } cases[] = {
      {"content length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, HTTP_OK, "hello",
       HTTP_END},
      {"chunked with a trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nhel\r\n0a\r\nlo, world!\r\n0\r\nX-Trailer: 1\r\n\r\n"},
       HTTP_OK, "hello, world!", HTTP_END},
      {"close-delimited", {"HTTP/1.1 200 OK\r\n\r\nuntil the end", true}, HTTP_OK,
       "until the end", HTTP_END},
      {"interim 100 first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, HTTP_OK,
       "ok", HTTP_END},
      {"early close in the body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true},
       HTTP_OK, "hello", HTTP_EARLY_CLOSE},
      {"early close in the head", {"HTTP/1.1 200 OK\r\nContent-Len", true}, HTTP_EARLY_CLOSE,
       "", -1},
      {"no body for 204", {"HTTP/1.1 204 No Content\r\n\r\n"}, HTTP_OK, "", HTTP_END},
      {"chunk size not a number",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, HTTP_OK, "",
       HTTP_MALFORMED},
      {"chunk size past 64 bits",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n"}, HTTP_OK,
       "", HTTP_MALFORMED},
      {"junk after a chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXX\r\n"}, HTTP_OK, "ok",
       HTTP_MALFORMED},
      {"content length not a number", {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n"},
       HTTP_MALFORMED, "", -1},
      {"content length past 64 bits",
       {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n"}, HTTP_MALFORMED, "",
       -1},
      {"malformed status line", {"HTTP/1.1 OK\r\n\r\n"}, HTTP_MALFORMED, "", -1},
      {"not found", {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"},
       HTTP_STATUS_OTHER, "", -1},
      {"server error", {"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"}, HTTP_UNAVAILABLE, "",
       -1},
      {"too many challenges",
       {"HTTP/1.1 401 No\r\n" + [] {
          // Twenty challenge lines turn the answer into HTTP_MALFORMED, although a plain 401 maps
          // to HTTP_SERVER_AUTH.
          std::string lines;
          for (int i = 0; i < 20; ++i) lines += "WWW-Authenticate: Basic realm=x\r\n";
          return lines;
        }() + "\r\n"},
       HTTP_MALFORMED, "", -1},
      {"head line too long", {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n"},
       HTTP_MALFORMED, "", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = fetch(c.step);
    EXPECT_EQ(out.open, c.open);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.end, c.end);
  }
}

// A connection stays open after an HTTP/1.1 answer with Keep-Alive, and is
// closed after HTTP/1.0 or a first "Close" token.
TEST(HttpAnswers, ClosingRule) {
  // The third and fifth rows hold the same two tokens in opposite order, which pins down that the
  // first one decides. The Proxy-Connection row checks that this header counts too and that the
  // token's case does not matter.
  struct {
    const char *head;
    bool closes;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       true},
      {"HTTP/1.1 200 OK\r\nProxy-Connection: CLOSE\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.head);
    ScriptedServer server({{c.head}});
    // Uses the transport and the head parser directly instead of an http_request, so that
    // connected() can be looked at afterwards.
    CTransportSSL connection;
    ASSERT_EQ(connection.SetTarget("127.0.0.1", server.port(), 0, 10), HTTP_OK);
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    // The size less one leaves out the string's terminating NUL, which is not part of the request.
    connection.Write(request, sizeof request - 1);
    connection.Flush();
    http_response answer;
    char *pending = nullptr;
    ASSERT_EQ(http_read_response_head(&connection, &answer, 1, &pending), HTTP_OK);
    // Every answer in the table has an empty body, so nothing is left unread when the connection
    // is closed or kept.
    http_close_if_required(&answer, &connection);
    EXPECT_EQ(connection.connected(), !c.closes);
  }
}

TEST(HttpAnswers, NonBlockingHeadReadOfHalfALine) {
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
                         {"HTTP/1.1 20", false, "0 OK\r\nContent-Length: 2\r\n\r\nok"}});
  http_server_info info{"127.0.0.1", static_cast<u32>(server.port()), "/up", nullptr, 0, 0, 0};
  // A length of 2 without data makes the open return before the body is sent; the two bytes "hi"
  // follow through http_request_write_body.
  http_body_info body{2, nullptr, nullptr, nullptr, 0, nullptr};
  http_request *req = nullptr;
  ASSERT_EQ(http_request_open(HTTP_OP_POST, &info, nullptr, &body, &req, nullptr, 10, nullptr,
                              nullptr),
            HTTP_OK);
  ASSERT_EQ(http_request_write_body(req, "hi", 2), HTTP_OK);
  // Without this wait the non-blocking read could find nothing at all and still return
  // HTTP_NO_DATA_NOW, leaving the half-line case untested.
  server.wait_first_part();
  char buf[8];
  u64 got = 0;
  EXPECT_EQ(http_request_read(req, buf, sizeof buf, &got, 0), HTTP_NO_DATA_NOW);
  // State 3 means the body is sent: half a status line must not move the request on to reading.
  EXPECT_EQ(http_request_state(req), 3);
  server.release();
  // The blocking read has to join the kept "HTTP/1.1 20" with "0 OK" to see status 200; if the
  // first half were lost, the rest would not parse as a status line.
  EXPECT_EQ(http_request_read(req, buf, sizeof buf, &got, 1), HTTP_OK);
  EXPECT_EQ(std::string(buf, got), "ok");
  char *type = nullptr;
  // The answer carries no Content-Type, which is reported by a code of its own.
  EXPECT_EQ(http_request_get_content_type(req, &type), HTTP_NO_CONTENT_TYPE);
  http_request_close(req);
}

}  // namespace
