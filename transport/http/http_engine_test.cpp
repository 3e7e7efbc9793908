// The request engine against scripted servers: Basic challenges answered
// once, redirects and their limits, cache-bypass repeats, the retry switch
// and streamed uploads past their announced length.
#include <gtest/gtest.h>

#include "transport/http/http.h"
#include "transport/http/http_testutil.h"

namespace {

using http_test::ScriptedServer;
using http_test::Step;

// Runs whole requests against local servers that answer from a list of steps, then checks both the
// result code and the requests the servers received. Most tests build a ScriptedServer, describe
// it with direct or a hand-made http_server_info, and call get, which reads into a small buffer;
// the upload and argument tests drive the open, write, read and close calls themselves. The number
// of recorded requests matters as much as the result, since it shows whether the engine repeated,
// stopped or went elsewhere.
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// Digest comes first and Basic second, so the engine passes only if it looks beyond the first
// challenge.
const char kChallenge[] =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\"\r\n"
    "WWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
const char kProxyChallenge[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
    "Content-Length: 0\r\n\r\n";
const char kBypass[] = "HTTP/1.1 200 OK\r\nX-Bypass-Cache: 1\r\nContent-Length: 4\r\n\r\nskip";

const http_credentials kCred{"user", "pass", "puser", "ppass"};
// Base64 of "user:pass" and "puser:ppass".
const char kAuthorization[] = "Authorization: Basic dXNlcjpwYXNz\r\n";
const char kProxyAuthorization[] = "Proxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n";

bool holds(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

struct Fetch {
  int result;
  std::string body;
};

Fetch get(const http_server_info &info, const http_credentials *cred = &kCred) {
  char buf[64];
  // receive_size goes in as the room in buf and comes back as the number of bytes read, which then
  // sets the length of the returned body.
  http_body_info body{0, nullptr, nullptr, nullptr, sizeof buf, buf};
  int result = http_request_perform(HTTP_OP_GET, &info, cred, &body, nullptr, 10, nullptr,
                                    nullptr);
  return {result, std::string(buf, body.receive_size)};
}

http_server_info direct(const ScriptedServer &server, const char *path = "/") {
  return {"127.0.0.1", static_cast<u32>(server.port()), path, nullptr, 0, 0, 0};
}

TEST(HttpEngine, BasicChallengeAnsweredOnce) {
  ScriptedServer server({{kChallenge}, {kOk}});
  Fetch fetch = get(direct(server));
  EXPECT_EQ(fetch.result, HTTP_OK);
  EXPECT_EQ(fetch.body, "ok");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The bare word would also match a Proxy-Authorization line, so this shows that neither
  // credential is offered before a challenge.
  EXPECT_FALSE(holds(requests[0], "Authorization"));
  EXPECT_TRUE(holds(requests[1], kAuthorization));
}

// A credential is offered once per kind of challenge, so a repeated 401 or 407 is final after two
// requests. With no Basic offer, or with a 407 from a server that was not addressed as a proxy,
// there is nothing to answer and one request is all. The CONNECT case is refused before any TLS
// starts, so a plain scripted server can play the proxy.
TEST(HttpEngine, SecondChallengesEndTheRequest) {
  struct {
    const char *what;
    std::vector<Step> steps;
    bool proxied;
    bool tls;
    int expected;
    size_t requests;
  } cases[] = {
      {"401 twice", {{kChallenge}, {kChallenge}}, false, false, HTTP_SERVER_AUTH, 2},
      {"401 without Basic",
       {{"HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"}}, false, false,
       HTTP_SERVER_AUTH, 1},
      {"407 twice through a proxy", {{kProxyChallenge}, {kProxyChallenge}}, true, false,
       HTTP_PROXY_AUTH, 2},
      {"407 twice in the CONNECT set-up", {{kProxyChallenge}, {kProxyChallenge}}, true, true,
       HTTP_PROXY_AUTH, 2},
      {"407 from a server that is no proxy", {{kProxyChallenge}}, false, false, HTTP_PROXY_AUTH,
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.steps);
    http_server_info info = direct(server);
    // The new value is built before it is assigned, so info.port on the right is still the
    // scripted server's port, now used as the proxy port.
    if (c.proxied) info = {"origin.test", 443, "/", "127.0.0.1", info.port, c.tls, 0};
    EXPECT_EQ(get(info).result, c.expected);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (c.proxied) {
      EXPECT_TRUE(holds(requests.back(), kProxyAuthorization));
      if (c.tls) {
        EXPECT_EQ(requests.back().rfind("CONNECT origin.test:443 HTTP/1.1\r\n", 0), 0u);
      }
    } else {
      // A 407 from a plain server must not draw out the proxy password.
      EXPECT_FALSE(holds(requests.back(), "Proxy-Authorization"));
    }
  }
}

TEST(HttpEngine, ProxyChallengeAnsweredOnce) {
  ScriptedServer proxy({{kProxyChallenge}, {kOk}});
  http_server_info info{"origin.test", 80, "/f", "127.0.0.1", static_cast<u32>(proxy.port()), 0,
                        0};
  Fetch fetch = get(info);
  EXPECT_EQ(fetch.result, HTTP_OK);
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(holds(requests[1], kProxyAuthorization));
  // The whole line is searched, value included, because "Authorization: Basic " is also part of
  // the proxy header. Answering the proxy must not send the server's credentials along.
  EXPECT_FALSE(holds(requests[1], kAuthorization));
}

TEST(HttpEngine, RedirectChainFollowed) {
  // This server starts first because its port goes into the redirect that the other one sends. It
  // then redirects to itself, so the chain covers both a change of port and a repeat on the same
  // one.
  ScriptedServer last({{"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}/last\r\n"
                        "Content-Length: 0\r\n\r\n"},
                       {kOk}});
  std::string to_last = "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:" +
                        std::to_string(last.port()) + "/next\r\nContent-Length: 0\r\n\r\n";
  ScriptedServer first({Step(to_last)});
  Fetch fetch = get(direct(first, "/start"));
  EXPECT_EQ(fetch.result, HTTP_OK);
  EXPECT_EQ(fetch.body, "ok");
  auto requests = last.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("GET /next HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(requests[1].rfind("GET /last HTTP/1.1\r\n", 0), 0u);
}

TEST(HttpEngine, RedirectLimitsAndRefusals) {
  std::vector<Step> loop(11, {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}/again\r\n"
                              "Content-Length: 0\r\n\r\n"});
  struct {
    const char *what;
    std::vector<Step> steps;
    int expected;
  } cases[] = {
      {"eleven redirects", loop, HTTP_MALFORMED},
      {"unknown scheme", {{"HTTP/1.1 302 F\r\nLocation: ftp://x/\r\nContent-Length: 0\r\n\r\n"}},
       HTTP_BAD_URL},
      {"empty host", {{"HTTP/1.1 302 F\r\nLocation: http:///x\r\nContent-Length: 0\r\n\r\n"}},
       HTTP_BAD_URL},
      {"bad port",
       {{"HTTP/1.1 302 F\r\nLocation: http://h:8x/\r\nContent-Length: 0\r\n\r\n"}},
       HTTP_MALFORMED},
      {"space in the location",
       {{"HTTP/1.1 302 F\r\nLocation: http://h/a b\r\nContent-Length: 0\r\n\r\n"}},
       HTTP_MALFORMED},
      {"no location", {{"HTTP/1.1 302 F\r\nContent-Length: 0\r\n\r\n"}}, HTTP_INVALID},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.steps);
    EXPECT_EQ(get(direct(server)).result, c.expected);
  }
}

// The two servers differ only in port, and that is enough to make them different origins. The
// first gets its challenge answered and redirects; the second also offers Basic, yet sees a single
// request without credentials, and its 401 becomes the result.
TEST(HttpEngine, CredentialsStayWithTheirOrigin) {
  ScriptedServer other({{kChallenge}});
  std::string away = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" +
                     std::to_string(other.port()) + "/\r\nContent-Length: 0\r\n\r\n";
  ScriptedServer origin({{kChallenge}, {away}});
  EXPECT_EQ(get(direct(origin)).result, HTTP_SERVER_AUTH);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(holds(other.requests()[0], "Authorization"));
}

// A marked answer is thrown away and the request sent again, so "skip" never reaches the caller.
// Ten marked answers in a row use up the limit, and no eleventh request follows.
TEST(HttpEngine, BypassCacheRepeatsAndItsLimit) {
  ScriptedServer twice({{kBypass}, {kOk}});
  Fetch fetch = get(direct(twice));
  EXPECT_EQ(fetch.result, HTTP_OK);
  EXPECT_EQ(fetch.body, "ok");
  EXPECT_EQ(twice.requests().size(), 2u);

  ScriptedServer always(std::vector<Step>(10, {kBypass}));
  EXPECT_EQ(get(direct(always)).result, HTTP_BYPASS_LIMIT);
  EXPECT_EQ(always.requests().size(), 10u);
}

TEST(HttpEngine, RetrySwitchGoesDirectWhenTheProxyDoesNotResolve) {
  ScriptedServer server({{kOk}});
  // The empty label between the two dots makes the proxy name invalid, so looking it up fails.
  http_server_info info{"127.0.0.1", static_cast<u32>(server.port()), "/d", "proxy..invalid", 3128,
                        0, 0};
  EXPECT_EQ(get(info).result, HTTP_PROXY_NO_ADDRESS);
  transport_set_retry_flag(1);
  Fetch fetch = get(info);
  // The switch outlives this request, so it is put back before the ASSERT below, which could leave
  // the test early.
  transport_set_retry_flag(0);
  EXPECT_EQ(fetch.result, HTTP_OK);
  // One request in total shows that the first get, with the switch off, never reached the server.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].rfind("GET /d HTTP/1.1\r\n", 0), 0u);
  EXPECT_FALSE(holds(server.requests()[0], "Proxy-"));
}

// The body is announced as 4 bytes. Three are accepted, and two more would make 5, so that write
// fails and the request changes state. From then on reading is refused, but close still succeeds
// and has to be called.
TEST(HttpEngine, UploadPastItsLengthFails) {
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  http_server_info info = direct(server);
  http_body_info body{4, nullptr, nullptr, nullptr, 0, nullptr};
  http_request *req = nullptr;
  ASSERT_EQ(http_request_open(HTTP_OP_POST, &info, nullptr, &body, &req, nullptr, 10, nullptr,
                              nullptr),
            HTTP_OK);
  EXPECT_EQ(http_request_state(req), 1);
  EXPECT_EQ(http_request_write_body(req, "abc", 3), HTTP_OK);
  EXPECT_EQ(http_request_write_body(req, "de", 2), HTTP_BODY_TOO_LONG);
  EXPECT_EQ(http_request_state(req), 6);
  char buf[4];
  u64 got = 0;
  EXPECT_EQ(http_request_read(req, buf, sizeof buf, &got, 1), HTTP_INVALID);
  EXPECT_EQ(http_request_close(req), HTTP_OK);
}

// No server is started here, so HTTP_INVALID has to come from the argument checks and not from a
// connection.
TEST(HttpEngine, OpenArguments) {
  http_server_info info{"127.0.0.1", 1, "/", nullptr, 0, 0, 0};
  http_body_info body{static_cast<u64>(-1), "x", nullptr, nullptr, 0, nullptr};
  http_request *req = nullptr;
  EXPECT_EQ(http_request_open(HTTP_OP_POST, &info, nullptr, &body, &req, nullptr, 10, nullptr,
                              nullptr),
            HTTP_INVALID);
  EXPECT_EQ(http_request_open(7, &info, nullptr, &body, &req, nullptr, 10, nullptr, nullptr),
            HTTP_INVALID);
  EXPECT_EQ(http_request_open(HTTP_OP_GET, &info, nullptr, &body, nullptr, nullptr, 10, nullptr,
                              nullptr),
            HTTP_INVALID);
  EXPECT_EQ(http_request_close(nullptr), HTTP_INVALID);
}

}  // namespace
