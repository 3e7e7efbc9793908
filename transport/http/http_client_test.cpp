// The update HTTP client: its probe and main heads as a recording server
// reads them, Basic and Digest answers that a server recomputes, the rules
// of the answer head and of the body over a memory protocol, and the direct
// retry past a dead proxy.
#include <gtest/gtest.h>

#include <memory>

#include "platform/data_store.h"
#include "transport/http/http_client.h"
#include "transport/http/http_client_testutil.h"
#include "transport/http/http_testutil.h"
#include "transport/tls/tls_testutil.h"

namespace {

using tls_test::PeerProcess;
using tls_test::TempDir;
using xfer_test::MemoryProtocol;
using xfer_test::Seen;

// Checks the update client against two kinds of peer: a server process that records what it
// receives, and a memory protocol that plays fixed answers. Tests on the ClientServerTest fixture
// start the server, download through a real TCP connection and read the requests back with
// recorded(). In the memory tests one string holds everything a connection yields, so for a GET
// the answer to the HEAD probe comes first and the main answer follows, or sits in the next string
// when the connection closes. Results are judged by the return code, the output file and the bytes
// sent.
struct Recorded {
  u32 connection;
  std::string request;
};

// Reads the server's record: per request a 4-byte connection number, a 4-byte length, both
// big-endian, and then the request text. A record of 20 text bytes takes 28, so the next starts at
// offset 28.
std::vector<Recorded> recorded(const std::string &path) {
  std::string data = tls_test::read_file(path);
  std::vector<Recorded> out;
  // read_file gives this text for an absent file; a server that was asked nothing yields an empty
  // list and not an error.
  if (data == "<missing>") return out;
  auto word = [&](size_t at) {
    // The casts keep bytes from 0x80 up from being sign-extended into the upper bits.
    return static_cast<u32>((static_cast<unsigned char>(data[at]) << 24) |
                            (static_cast<unsigned char>(data[at + 1]) << 16) |
                            (static_cast<unsigned char>(data[at + 2]) << 8) |
                            static_cast<unsigned char>(data[at + 3]));
  };
  // Stops when fewer than 8 bytes are left, so word() does not read past the end; substr shortens
  // a text that was cut off.
  for (size_t at = 0; at + 8 <= data.size();) {
    u32 len = word(at + 4);
    out.push_back({word(at), data.substr(at + 8, len)});
    at += 8 + len;
  }
  return out;
}

// Start has to run before Download, because it sets the host and the options that Download uses.
class ClientServerTest : public ::testing::Test {
 protected:
  // The mode words go to the server unchanged after the path of the record file. Calling it again
  // replaces the server and the options, but leaves seen_ and the record file as they are.
  void Start(std::vector<std::string> mode) {
    std::vector<std::string> args{"/usr/bin/python3", UPDATE_TEST_SERVER, dir_ / "record"};
    args.insert(args.end(), mode.begin(), mode.end());
    peer_.reset(new PeerProcess(args));
    // The port is known only once the process is running, and as part of the host text it also
    // appears in the Host header.
    host_ = "127.0.0.1:" + std::to_string(peer_->port());
    opt_.reset(xfer_test::make_options(&seen_, dir_.path()));
  }
  // Makes a new protocol and transport per call, so connections and login state do not carry over
  // between downloads. The user name and password stay in opt_ afterwards.
  int Download(const char *user, const char *password, std::string *body = nullptr) {
    snprintf(opt_->user, sizeof opt_->user, "%s", user);
    snprintf(opt_->password, sizeof opt_->password, "%s", password);
    CTcpProtocol protocol;
    CHttpTransport transport(&protocol, false);
    http_answer_info info{};
    std::string out = dir_ / "out";
    // The 1 asks for keep-alive, and the 7 is the id that comes back in the progress reports.
    int result = transport.Download(XFER_OP_GET, host_.c_str(), "/dir/", "file.bin", out.c_str(),
                                    false, opt_.get(), &info, 1, -1, 7, nullptr, 0, nullptr);
    // Read whatever the result was, so that a failed download can be checked for leftovers too.
    if (body) *body = tls_test::read_file(out);
    return result;
  }

  // Declared first and therefore destroyed last: the server process is gone before the directory
  // it writes to.
  TempDir dir_;
  std::unique_ptr<PeerProcess> peer_;
  std::string host_;
  Seen seen_;
  std::unique_ptr<UpdateOptions> opt_;
};

// Compares whole requests byte for byte, so a change in the order of headers in BuildHeads shows
// up here.
TEST_F(ClientServerTest, ProbeAndMainHeadsOnOneConnection) {
  Start({"open"});
  std::string body;
  ASSERT_EQ(Download("u1", "p1", &body), XFER_OK);
  EXPECT_EQ(body, "hello");
  std::vector<Recorded> requests = recorded(dir_ / "record");
  ASSERT_EQ(requests.size(), 2u);
  // The same connection number for both shows that the probe's connection was kept and used again
  // for the GET.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  const std::string common = " /dir/file.bin HTTP/1.1\r\nAccept: */*\r\nUser-Agent: TestAgent/1\r\n"
                             "Host: " + host_ + "\r\nConnection: Keep-Alive\r\n"
                             "X-QOR32-Mode: passive\r\n";
  // The update id comes after the cache lines because BuildHeads appends it to a finished head.
  EXPECT_EQ(requests[0].request, "HEAD" + common +
                                     "Pragma: no-cache\r\nCache-Control: no-cache, no-store\r\n"
                                     "X-ZORV-UpdateID: u1\r\n\r\n");
  EXPECT_EQ(requests[1].request, "GET" + common + "X-ZORV-UpdateID: u1\r\n\r\n");
  // The User-Agent was asked for without a mirror; the start and one piece
  // were reported with the progress id.
  ASSERT_FALSE(seen_.mirror_flags.empty());
  EXPECT_EQ(seen_.mirror_flags[0], 0);
  // The first report marks the start; the second carries the 5 bytes of "hello".
  ASSERT_EQ(seen_.progress.size(), 2u);
  EXPECT_EQ(seen_.progress[0].value, 7);
  EXPECT_EQ(seen_.progress[1].value, 7);
  EXPECT_EQ(seen_.progress[1].amount, 5);
  EXPECT_EQ(seen_.progress[1].data, 5u);
  EXPECT_EQ(seen_.kinds.back(), UPDATE_KIND_INSTALL_PROGRESS);
}

TEST_F(ClientServerTest, MirrorFlagReachesTheUserAgentQuestion) {
  Start({"open"});
  MirrorSettings mirror{};
  mirror.enabled = 1;
  // The options hold a pointer to a local, which is valid here because the download ends before
  // the test does.
  opt_->mirror = &mirror;
  ASSERT_EQ(Download("", ""), XFER_OK);
  ASSERT_FALSE(seen_.mirror_flags.empty());
  EXPECT_EQ(seen_.mirror_flags[0], 1);
  // No user: no update id.
  for (const Recorded &r : recorded(dir_ / "record"))
    EXPECT_EQ(r.request.find("X-ZORV-UpdateID"), std::string::npos);
}

// Each row gives the server's mode, the login used, the result and a text that the last request
// must contain. Where "HEAD " is expected, the probe was the last request, so no answer was tried:
// NTLM is not supported, and an empty user has nothing to answer with. When the server offers both
// "auth" and "auth-int", the client takes "auth".
TEST_F(ClientServerTest, ServerChallengesAnswered) {
  struct {
    std::vector<std::string> mode;
    const char *user;
    const char *password;
    int expected;
    const char *answer_holds;  // in the last request
  } cases[] = {
      {{"basic", "alice", "s3cret"}, "alice", "s3cret", XFER_OK, "Authorization: Basic "},
      {{"basic", "alice", "s3cret"}, "alice", "wrong", XFER_SERVER_AUTH, "Basic "},
      {{"digest", "bob", "pw", "auth,auth-int", "MD5"}, "bob", "pw", XFER_OK,
       ", qop=auth, nc=00000001, cnonce=\""},
      {{"digest", "bob", "pw", "auth-int", "-"}, "bob", "pw", XFER_OK, ", qop=auth-int, nc="},
      {{"digest", "bob", "pw", "-", "-"}, "bob", "pw", XFER_OK, "opaque=\""},
      {{"digest", "bob", "pw", "auth", "MD5-sess"}, "bob", "pw", XFER_OK, "qop=auth"},
      {{"digest", "bob", "pw", "auth", "MD5"}, "bob", "bad", XFER_SERVER_AUTH, "Digest "},
      {{"ntlm"}, "carol", "pw", XFER_SERVER_AUTH, "HEAD "},
      {{"basic", "alice", "s3cret"}, "", "", XFER_SERVER_AUTH, "HEAD "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode[0] + " " + c.user + ":" + c.password);
    // Requests from the row before would otherwise be counted, as the record's path is the same
    // for all rows.
    remove((dir_ / "record").c_str());
    Start(c.mode);
    std::string body;
    EXPECT_EQ(Download(c.user, c.password, &body), c.expected);
    if (c.expected == XFER_OK) {
      EXPECT_EQ(body, "hello");
    }
    std::vector<Recorded> requests = recorded(dir_ / "record");
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().request.find(c.answer_holds), std::string::npos)
        << requests.back().request;
    // One unanswered challenge and at most one answer to it.
    EXPECT_LE(requests.size(), 3u);
  }
}

// A digest answer needs a new client nonce each time, even for the same login, file and server.
TEST_F(ClientServerTest, DigestCnonceIsFreshEachTime) {
  Start({"digest", "bob", "pw", "auth", "MD5"});
  ASSERT_EQ(Download("bob", "pw"), XFER_OK);
  ASSERT_EQ(Download("bob", "pw"), XFER_OK);
  std::vector<std::string> cnonces;
  for (const Recorded &r : recorded(dir_ / "record")) {
    // The text cnonce=" is 8 characters long, so the value runs from at + 8 to the next quote.
    size_t at = r.request.find("cnonce=\"");
    if (at != std::string::npos)
      cnonces.push_back(r.request.substr(at + 8, r.request.find('"', at + 8) - at - 8));
  }
  // Each download answers one challenge, with the GET, so two downloads leave two values.
  ASSERT_EQ(cnonces.size(), 2u);
  EXPECT_NE(cnonces[0], cnonces[1]);
  EXPECT_FALSE(cnonces[0].empty());
}

// Names are checked before a connection is made. A bad user name is reported as a failed login, a
// bad host, path or file as a bad request.
TEST_F(ClientServerTest, NamesThatCannotStandInAHeadAreRefusedUnsent) {
  Start({"open"});
  EXPECT_EQ(Download("a\"b", "pw"), XFER_SERVER_AUTH);
  EXPECT_EQ(Download("a\rb", "pw"), XFER_SERVER_AUTH);
  // The last download left a bad name in the options. The long file name below passes the
  // character checks, so it would fail on the user name instead of on its length.
  opt_->user[0] = '\0';
  CTcpProtocol protocol;
  CHttpTransport transport(&protocol, false);
  http_answer_info info{};
  int keep = 1;
  // One row each for host, path and file; the last would add a header line of its own if it were
  // sent.
  const char *bad[][3] = {{"127.0.0.1 x", "/", "f"}, {host_.c_str(), "/a b/", "f"},
                          {host_.c_str(), "/", "f\r\nX: y"}};
  for (const auto &b : bad)
    EXPECT_EQ(transport.Request(XFER_OP_GET, b[0], b[1], b[2], false, opt_.get(), &info, &keep,
                                nullptr, 0, 0, 0),
              XFER_BAD_REQUEST);
  // Every character is allowed here, so what refuses this name is the size of the head buffer.
  std::string long_file(5000, 'f');
  EXPECT_EQ(transport.Request(XFER_OP_GET, host_.c_str(), "/", long_file.c_str(), false,
                              opt_.get(), &info, &keep, nullptr, 0, 0, 0),
            XFER_BAD_REQUEST);
  // One recorded request is enough to fail the test, and its text is shown.
  for (const Recorded &r : recorded(dir_ / "record")) ADD_FAILURE() << r.request;
}

// The same dead proxy is tried twice: without the flag the failed connection is the result, with
// it Request goes on to its direct round.
TEST_F(ClientServerTest, DeadProxyBypassedOnlyWithTheFallBackFlag) {
  Start({"open"});
  opt_->proxy_enabled = 1;
  snprintf(opt_->proxy_host, sizeof opt_->proxy_host, "127.0.0.1");
  // A free port stands for a proxy that is down, since nothing is expected to listen there.
  opt_->proxy_port = static_cast<u32>(http_test::free_port());
  EXPECT_EQ(Download("", ""), XFER_CONNECT_FAILED);
  opt_->proxy_fallback = 1;
  std::string body;
  EXPECT_EQ(Download("", "", &body), XFER_OK);
  EXPECT_EQ(body, "hello");
}

// --- answer heads and bodies over memory ---

const UpdateOptions *plain_options() {
  // Static, so the pointer stays valid, and zeroed, so there is no user, proxy or callback. The
  // tests share it and must not change it.
  static UpdateOptions opt{};
  return &opt;
}

// Feeds single heads to SendAndReadHead without the passes around it, so the codes here are those
// before any repeat or retry.
TEST(ClientHead, StatusAndHeaderRules) {
  const std::string long_line = "X-Long: " + std::string(5000, 'a') + "\r\n";
  // Lines of 3010 bytes are added until the head passes 70000: 24 of them give 72257. This tries
  // the limit on the whole head, while long_line tries the one on a single line.
  std::string big_head = "HTTP/1.1 200 OK\r\n";
  while (big_head.size() < 70000) big_head += "X-Fill: " + std::string(3000, 'b') + "\r\n";
  // keep_alive is the value expected afterwards. It starts at 1 and stays so just for an answer
  // that says keep-alive, in spite of HTTP/1.1 treating that as the default. The length 4294967296
  // is 2 to the power 32, one more than 32 bits hold. A head cut off after a 401 status still
  // counts as a refused login, while one cut off after 200 is a lost connection.
  struct {
    std::string answer;
    int expected;
    int keep_alive;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", XFER_OK, 0},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", XFER_OK, 1},
      {"HTTP/1.1 200 OK\r\nConnection: CLOSE\r\n\r\n", XFER_OK, 0},
      {"HTTP/1.1 200 OK\r\nconnection: Close\r\n\r\n", XFER_OK, 0},
      {"HTTP/1.1 404 Not Found\r\n\r\n", XFER_UNEXPECTED_STATUS, 0},
      {"HTTP/1.1 100 Continue\r\n\r\n", XFER_UNEXPECTED_STATUS, 0},
      {"HTTP/1.1 303 See Other\r\n\r\n", XFER_UNEXPECTED_STATUS, 0},
      {"HTTP/1.1 302 Found\r\n\r\n", XFER_UNEXPECTED_STATUS, 0},
      {"HTTP/1.1 302 Found\r\nLocation: http://h/x\r\n\r\n", XFER_REDIRECT, 0},
      {"HTTP/1.1 301 Moved\r\nLocation: http://h/\x01x\r\n\r\n", XFER_BAD_REQUEST, 0},
      {"HTTP/1.1 301 Moved\r\nLocation: http://h/" + std::string(1100, 'x') + "\r\n\r\n",
       XFER_BAD_REQUEST, 0},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", XFER_NOT_MODIFIED, 0},
      {"HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=x\r\n\r\n", XFER_SERVER_AUTH, 0},
      {"HTTP/1.1 403 No\r\n\r\n", XFER_FORBIDDEN, 0},
      {"HTTP/1.1 407 No\r\n\r\n", XFER_PROXY_AUTH, 0},
      {"HTTP/1.1 416 Range\r\n\r\n", XFER_CLIENT_STATUS, 0},
      {"HTTP/1.1 503 Busy\r\n\r\n", XFER_SERVER_ERROR, 0},
      {"ICY 200 OK\r\n\r\n", XFER_MALFORMED, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", XFER_MALFORMED, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", XFER_MALFORMED, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", XFER_MALFORMED, 0},
      {"HTTP/1.1 200 OK\r\n" + long_line + "\r\n", XFER_MALFORMED, 0},
      {big_head + "\r\n", XFER_MALFORMED, 0},
      {"HTTP/1.1 200 OK\r\nContent-", XFER_CONNECTION_LOST, 0},
      {"HTTP/1.1 401 No\r\nWWW-Auth", XFER_SERVER_AUTH, 0},
      {"", XFER_CONNECTION_LOST, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 60));
    MemoryProtocol protocol({c.answer});
    CHttpTransport transport(&protocol, false);
    // Connecting is normally done by the passes; a direct call to SendAndReadHead needs an open
    // connection.
    ASSERT_EQ(protocol.Connect("h", 80), 0);
    http_answer_info info{};
    int keep_alive = 1;
    char etag[64] = "";
    EXPECT_EQ(transport.SendAndReadHead("GET / HTTP/1.1\r\n", nullptr, 0, &info, &keep_alive,
                                        etag, true),
              c.expected);
    EXPECT_EQ(keep_alive, c.keep_alive);
  }
}

// Digest wins over Basic wherever it stands: the Basic line after it does not replace it.
TEST(ClientHead, ChallengesAndRecordedValues) {
  MemoryProtocol protocol({"HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
                           "WWW-Authenticate: Digest realm=\"b\", nonce=\"n\"\r\n"
                           "WWW-Authenticate: Basic realm=\"c\"\r\nETag: \"tag\"\r\n"
                           "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                           "Content-Length: 6\r\n\r\n"});
  CHttpTransport transport(&protocol, false);
  ASSERT_EQ(protocol.Connect("h", 80), 0);
  http_answer_info info{};
  int keep_alive = 0;
  char etag[64] = "";
  EXPECT_EQ(transport.SendAndReadHead("GET / HTTP/1.1\r\n", nullptr, 0, &info, &keep_alive, etag,
                                      true),
            XFER_SERVER_AUTH);
  EXPECT_EQ(info.challenge_scheme, XFER_AUTH_DIGEST);
  // The challenge is kept without its scheme name, ready to be split into parameters.
  EXPECT_STREQ(info.challenge, "realm=\"b\", nonce=\"n\"");
  // The quotes belong to the ETag and have to be sent back with it.
  EXPECT_STREQ(etag, "\"tag\"");
  EXPECT_STREQ(info.last_modified, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(info.content_length, 6u);
  // The head was passed without its closing blank line, and the extra line break here shows that
  // the transport adds it.
  EXPECT_EQ(protocol.sent(), "GET / HTTP/1.1\r\n\r\n");
}

// The file is checked even after a failure: data that arrived before the fault stays in it, as
// with "abc" from a promised 10 bytes.
TEST(ClientBody, LengthsChunksAndTheirFaults) {
  const std::string probe = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n";
  // The extension in "6;x=y" is skipped and the size is 6. The size of 17 hex digits is 2 to the
  // power 64, which no longer fits 64 bits. In "helloXX" the chunk itself is good and is written
  // before the missing line break is noticed.
  struct {
    std::string main;
    int expected;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", XFER_OK, "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", XFER_OK, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", XFER_CONNECTION_LOST, "abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n"
       "0\r\n\r\n",
       XFER_OK, "hello world"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", XFER_MALFORMED, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       XFER_MALFORMED, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX\r\n", XFER_MALFORMED,
       "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", XFER_CONNECTION_LOST,
       "hel"},
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.main.substr(0, 70));
    MemoryProtocol protocol({probe + c.main});
    CHttpTransport transport(&protocol, false);
    http_answer_info info{};
    std::string out = dir / "out";
    EXPECT_EQ(transport.Download(XFER_OP_GET, "h", "/", "f", out.c_str(), false, plain_options(),
                                 &info, 1, 0, 0, nullptr, 0, nullptr),
              c.expected);
    EXPECT_EQ(tls_test::read_file(out), c.body);
    // A body that breaks off is not fetched again; the repeats for lost connections cover the wait
    // for an answer's head.
    EXPECT_EQ(protocol.connects(), 1);
  }
}

// A Content-Length past the limit is refused before the output file is made. Chunked answers do
// not tell their total, so the limit is applied as data comes in and the file keeps what was
// allowed.
TEST(ClientBody, TheBodyLimitStopsAnAnswerBeforeItWritesMore) {
  const std::string probe = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string large(1 << 20, 'z');
  char large_size[16];
  // Chunk sizes are hexadecimal: 1 << 20 is written as "100000".
  snprintf(large_size, sizeof large_size, "%zx", large.size());
  struct {
    const char *what;
    u64 limit;
    std::string main;
    int expected;
    std::string body;
  } cases[] = {
      {"a length at the limit", 5, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", XFER_OK,
       "hello"},
      {"a length past it: nothing read, no file made", 4,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", XFER_PACKAGE_DAMAGED, "<missing>"},
      {"chunks up to the limit", 11, chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       XFER_OK, "hello world"},
      {"a chunk past it stops the body before it", 10,
       chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", XFER_PACKAGE_DAMAGED, "hello"},
      {"an empty body under a limit of nothing", 0, chunked + "0\r\n\r\n", XFER_OK, ""},
      {"a long chunk is cut at the limit exactly", 65536,
       chunked + large_size + "\r\n" + large + "\r\n0\r\n\r\n", XFER_PACKAGE_DAMAGED,
       large.substr(0, 65536)},
      {"no limit", kNoBodyLimit, chunked + large_size + "\r\n" + large + "\r\n0\r\n\r\n",
       XFER_OK, large},
  };
  TempDir dir;
  int index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryProtocol protocol({probe + c.main});
    CHttpTransport transport(&protocol, false);
    // SetBodyLimit returns the limit it replaces, so this also checks that a new transport starts
    // without one.
    EXPECT_EQ(transport.SetBodyLimit(c.limit), kNoBodyLimit);
    http_answer_info info{};
    // A new name for each row; a file left by the row before would hide that none was made.
    const std::string out = dir / ("out" + std::to_string(index++));
    EXPECT_EQ(transport.Download(XFER_OP_GET, "h", "/", "f", out.c_str(), false, plain_options(),
                                 &info, 1, 0, 0, nullptr, 0, nullptr),
              c.expected);
    EXPECT_EQ(tls_test::read_file(out), c.body);
  }

  // A resumed partial file counts towards the limit.
  const std::string partial = dir / "partial";
  tls_test::write_file(partial, "PART");
  // The 4 bytes of "PART" and the 3 that arrive make 7, which fits a limit of 7 and breaks one of
  // 6.
  for (const u64 limit : {7, 6}) {
    MemoryProtocol protocol({probe + "HTTP/1.1 206 P\r\nContent-Range: bytes 4-6/7\r\n"
                                     "Content-Length: 3\r\n\r\nxyz"});
    CHttpTransport transport(&protocol, false);
    transport.SetBodyLimit(limit);
    http_answer_info info{};
    const std::string out = dir / "resumed";
    EXPECT_EQ(transport.Download(XFER_OP_GET, "h", "/", "f", out.c_str(), false, plain_options(),
                                 &info, 1, 0, 0, nullptr, 0, partial.c_str()),
              limit == 7 ? XFER_OK : XFER_PACKAGE_DAMAGED)
        << limit;
  }
}

// Chunk-size lines, extensions included, count against a share of the
// data: a server cannot make a bounded body cost unbounded reading.
TEST(ClientBody, ChunkFramingIsHeldToAShareOfTheData) {
  const std::string probe = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string long_extensions, small_chunks, small_data;
  // Each of these chunks spends more than 4000 bytes of framing on one byte of data, about 800 KB
  // for 200 bytes in all.
  for (int i = 0; i < 200; ++i) long_extensions += "1;" + std::string(4000, 'e') + "\r\nx\r\n";
  // 4096 chunks of 256 bytes, hex 100, make 1 MiB. Framing is 7 bytes per chunk here, a share that
  // must still be accepted.
  for (int i = 0; i < 4096; ++i) {
    const std::string piece(256, static_cast<char>('a' + i % 26));
    small_chunks += "100\r\n" + piece + "\r\n";
    small_data += piece;
  }
  // most_written bounds the output file: the first row has to be stopped within its first 20
  // chunks, long before its 200 are read.
  const struct {
    const char *what;
    std::string main;
    int expected;
    size_t most_written;
  } cases[] = {
      {"one-byte chunks with 4000-byte extensions", chunked + long_extensions + "0\r\n\r\n",
       XFER_MALFORMED, 20},
      {"a MiB in 256-byte chunks", chunked + small_chunks + "0\r\n\r\n", XFER_OK,
       small_data.size()},
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryProtocol protocol({probe + c.main});
    CHttpTransport transport(&protocol, false);
    http_answer_info info{};
    const std::string out = dir / "out";
    EXPECT_EQ(transport.Download(XFER_OP_GET, "h", "/", "f", out.c_str(), false, plain_options(),
                                 &info, 1, 0, 0, nullptr, 0, nullptr),
              c.expected);
    const std::string body = tls_test::read_file(out);
    EXPECT_LE(body.size(), c.most_written);
    if (c.expected == XFER_OK) {
      // Compared as a plain condition, because EXPECT_EQ would print both texts of a MiB on a
      // mismatch.
      EXPECT_TRUE(body == small_data);
    }
  }
}

// An empty string is a connection that closes without an answer. Two losses take the credits from
// 3 to 1 and the probe then succeeds; as its answer does not ask for keep-alive, the GET uses the
// fourth connection. A third loss brings them to 0, and the good answer behind it is not reached.
TEST(ClientBody, LostConnectionsUseThreeCredits) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct {
    std::vector<std::string> connections;
    int expected;
  } cases[] = {
      {{"", "", "HTTP/1.1 200 OK\r\n\r\n", ok}, XFER_OK},
      {{"", "", "", ok}, XFER_CONNECTION_LOST},
  };
  TempDir dir;
  for (const auto &c : cases) {
    MemoryProtocol protocol(c.connections);
    CHttpTransport transport(&protocol, false);
    http_answer_info info{};
    std::string out = dir / "out";
    EXPECT_EQ(transport.Download(XFER_OP_GET, "h", "/", "f", out.c_str(), false, plain_options(),
                                 &info, 1, 0, 0, nullptr, 0, nullptr),
              c.expected);
  }
}

// Received data may be added to the partial file only if it starts at the partial file's end,
// offset 4 here. A range from elsewhere and a 416 lead to a new fetch on the next connection, and
// a 200 replaces the file as a whole.
TEST(ClientBody, ResumedOnlyWhereThePartialFileEnds) {
  TempDir dir;
  std::string partial = dir / "partial";
  tls_test::write_file(partial, "PART");
  const std::string probe = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n";
  struct {
    const char *what;
    std::vector<std::string> connections;
    std::string body;
  } cases[] = {
      {"206 from the offset", {probe + "HTTP/1.1 206 P\r\nContent-Range: bytes 4-6/7\r\n"
                               "Content-Length: 3\r\n\r\nxyz"},
       "PARTxyz"},
      {"206 from elsewhere: fetched anew",
       {probe + "HTTP/1.1 206 P\r\nContent-Range: bytes 0-6/7\r\nContent-Length: 7\r\n\r\n"
                "abcdefg",
        probe + "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nABCDEFG"},
       "ABCDEFG"},
      {"416: fetched anew",
       {probe + "HTTP/1.1 416 R\r\n\r\n", probe + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "ok"},
      {"200: the whole file", {probe + "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew"}, "new"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryProtocol protocol(c.connections);
    CHttpTransport transport(&protocol, false);
    http_answer_info info{};
    std::string out = dir / "out";
    EXPECT_EQ(transport.Download(XFER_OP_GET, "h", "/", "f", out.c_str(), false, plain_options(),
                                 &info, 1, 0, 0, nullptr, 0, partial.c_str()),
              XFER_OK);
    EXPECT_EQ(tls_test::read_file(out), c.body);
    // Holds for all rows, so the partial file must still have its 4 bytes each time: a download
    // may not alter it.
    EXPECT_NE(protocol.sent().find("Range: bytes=4-\r\n"), std::string::npos);
  }
}

// The form is sent without a probe, so each row needs one answer. An answer of 200 can still be a
// refused login: the error text in the page turns it into XFER_SERVER_AUTH with status 490.
TEST(ClientBody, MirrorFormEncodedAndItsLoginErrors) {
  UpdateOptions opt{};
  snprintf(opt.user, sizeof opt.user, "a b");
  // The text is a format string, so "%%" stores a single percent sign, which the form then carries
  // as "%25".
  snprintf(opt.password, sizeof opt.password, "p&w/d=%%");
  struct {
    std::string answer;
    int expected;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nok", XFER_OK,
       200},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n\r\n<h1>x</h1>\n"
       "<h3>Error: Password incorrect !</h3>\n",
       XFER_SERVER_AUTH, 490},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n\r\nbinary", XFER_CLIENT_STATUS, 200},
  };
  TempDir dir;
  for (const auto &c : cases) {
    MemoryProtocol protocol({c.answer});
    CHttpTransport transport(&protocol, false);
    http_answer_info info{};
    std::string out = dir / "out";
    // Keep-alive is 0 here, which gives the "Connection: close" line below.
    EXPECT_EQ(transport.Download(XFER_OP_MIRROR_FORM, "m:81", "/d/", "f.zup", out.c_str(), false,
                                 &opt, &info, 0, 0, 0, nullptr, 0, nullptr),
              c.expected);
    EXPECT_EQ(info.status, c.status);
    // A blank becomes "%20" and not "+". Content-Length counts these encoded bytes.
    const std::string form = "file=%2Fd%2Ff.zup&dir=%2Fd%2F&username=a%20b&password=p%26w%2Fd%3D%25"
                             "&B1=Download";
    EXPECT_EQ(protocol.sent(),
              "POST /cgi-bin/download.cgi?/d/f.zup HTTP/1.1\r\nAccept: */*\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "User-Agent: Bryl Update (Windows; U; 32bit)\r\nHost: m:81\r\nContent-Length: " +
                  std::to_string(form.size()) +
                  "\r\nConnection: close\r\nX-QOR32-Mode: passive\r\nPragma: no-cache\r\n"
                  "Cache-Control: no-cache\r\n\r\n" + form);
  }
}

// The first download breaks off after 2 of 4 bytes and must leave no values behind; the second
// completes and stores them.
TEST(ClientBody, UpdateVerValuesKeptOnlyOnceTheBodyIsIn) {
  TempDir dir;
  UpdateOptions opt{};
  snprintf(opt.data_dir, sizeof opt.data_dir, "%s", dir.path().c_str());
  const std::string probe = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nETag: \"v1\"\r\n\r\n";
  const std::string head =
      "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Content-Length: 4\r\n\r\n";
  std::string out = dir / "out";
  {
    MemoryProtocol protocol({probe + head + "ab"});
    CHttpTransport transport(&protocol, false);
    http_answer_info info{};
    EXPECT_EQ(transport.Download(XFER_OP_GET, "h:1", "/", "update.ver", out.c_str(), true, &opt,
                                 &info, 1, 0, 0, nullptr, 0, nullptr),
              XFER_CONNECTION_LOST);
    // An absent store file passes as well, since "<missing>" does not contain the name either.
    EXPECT_EQ(tls_test::read_file(dir / "data.txt").find("VerFile"), std::string::npos);
  }
  MemoryProtocol protocol({probe + head + "abcd"});
  CHttpTransport transport(&protocol, false);
  http_answer_info info{};
  EXPECT_EQ(transport.Download(XFER_OP_GET, "h:1", "/", "update.ver", out.c_str(), true, &opt,
                               &info, 1, 0, 0, nullptr, 0, nullptr),
            XFER_OK);
  DataStore *store = DataStoreOpen(dir.path().c_str());
  ASSERT_NE(store, nullptr);
  char value[128];
  ASSERT_TRUE(DataStoreGetString(store, "VerFileETAG_h:1", value, sizeof value));
  // The mark stands before the quoted ETag, so the store's handling of typed values leaves the
  // quotes alone.
  EXPECT_STREQ(value, "tag:\"v1\"");
  ASSERT_TRUE(DataStoreGetString(store, "VerFileLastModified_h:1", value, sizeof value));
  EXPECT_STREQ(value, "Sun, 06 Nov 1994 08:49:37 GMT");
  DataStoreClose(store);
  // The next conditional request names them.
  MemoryProtocol again({probe + head + "abcd"});
  // A new transport has no memory of the earlier answer, so the values it sends must come from the
  // store.
  CHttpTransport next(&again, false);
  EXPECT_EQ(next.Download(XFER_OP_GET, "h:1", "/", "update.ver", out.c_str(), true, &opt, &info, 1,
                          0, 0, nullptr, 0, nullptr),
            XFER_OK);
  EXPECT_NE(again.sent().find("If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                              "If-None-Match: \"v1\"\r\n"),
            std::string::npos);
}

// The proxy challenges the HEAD and the GET alike, and both are answered on one connection. The
// three bytes "no!" belong to the GET's refusal and must be skipped; left unread, they would be
// taken for the start of the next answer.
TEST(ClientBody, ProxyChallengesAnsweredOnTheProxiedHead) {
  UpdateOptions opt{};
  opt.proxy_enabled = 1;
  snprintf(opt.proxy_host, sizeof opt.proxy_host, "proxy");
  opt.proxy_port = 3128;
  snprintf(opt.proxy_user, sizeof opt.proxy_user, "pu");
  snprintf(opt.proxy_password, sizeof opt.proxy_password, "pp");
  const std::string ok_head = "HTTP/1.1 200 OK\r\nProxy-Connection: keep-alive\r\n\r\n";
  const std::string ok_body = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct {
    const char *challenge;
    const char *answer;
  } cases[] = {
      {"Basic realm=\"p\"", "Proxy-Authorization: Basic cHU6cHA=\r\n"},
      {"Digest realm=\"p\", nonce=\"n1\", qop=\"auth\"",
       "Proxy-Authorization: Digest username=\"pu\", realm=\"p\", nonce=\"n1\", "
       "uri=\"http://h:8/d/f\", response=\""},
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.challenge);
    // The answer to HEAD announces the page that only the GET's answer carries.
    const std::string challenge = std::string("HTTP/1.1 407 P\r\nProxy-Authenticate: ") +
                                  c.challenge +
                                  "\r\nProxy-Connection: keep-alive\r\nContent-Length: 3\r\n\r\n";
    MemoryProtocol protocol({challenge + ok_head + challenge + "no!" + ok_body});
    CHttpTransport transport(&protocol, false);
    http_answer_info info{};
    std::string out = dir / "out";
    EXPECT_EQ(transport.Download(XFER_OP_GET, "h:8", "/d/", "f", out.c_str(), true, &opt, &info, 1,
                                 0, 0, nullptr, 0, nullptr),
              XFER_OK);
    EXPECT_EQ(tls_test::read_file(out), "ok");
    const std::string &sent = protocol.sent();
    // rfind with position 0 looks at the start alone, so this checks that the probe is the first
    // thing sent.
    EXPECT_EQ(sent.rfind("HEAD http://h:8/d/f HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(sent.find("GET http://h:8/d/f HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(sent.find("Proxy-Connection: Keep-Alive\r\n"), std::string::npos);
    EXPECT_NE(sent.find(c.answer), std::string::npos);
    // No conditional headers through a proxy.
    EXPECT_EQ(sent.find("If-"), std::string::npos);
  }
}

TEST(ClientHelpers, Md5HexAndQuotedTokens) {
  char out[33];
  EXPECT_EQ(md5_hex_lower("", 0, out, sizeof out), 1);
  EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
  // The 32 digits need a 33rd byte for the terminator, so a buffer of 32 is refused with 0.
  EXPECT_EQ(md5_hex_lower("abc", 3, out, 32), 0);

  char text[] = "realm=\"a, b\", nonce=\"x\" ,qop=\"auth,auth-int\"";
  tok_state st{};
  std::vector<std::string> items;
  // Works like strtok_r: the text is passed once, then null, with the position kept in st. Commas
  // inside quotes do not split, so the text gives 3 items and not 5.
  for (char *t = strtok_quoted(text, ",", '"', &st); t; t = strtok_quoted(nullptr, ",", '"', &st))
    items.push_back(t);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], "realm=\"a, b\"");
  EXPECT_EQ(items[2], "qop=\"auth,auth-int\"");
  std::vector<std::string> words;
  tok_state ws{};
  // The quote is a separator here as well as the quoting character, so the value comes out without
  // its quotes but keeps its comma and blank: "realm", then "a, b".
  for (char *t = strtok_quoted(&items[0][0], " =\"", '"', &ws); t;
       t = strtok_quoted(nullptr, " =\"", '"', &ws))
    words.push_back(t);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1], "a, b");
  // A missing separator list or a missing state ends the search with null.
  EXPECT_EQ(strtok_quoted(text, nullptr, '"', &st), nullptr);
  EXPECT_EQ(strtok_quoted(text, ",", '"', nullptr), nullptr);
}

}  // namespace
