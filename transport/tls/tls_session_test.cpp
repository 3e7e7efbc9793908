// TLS sessions: handshakes against a loopback server of Python's ssl
// module that succeed or fail on the peer's verification, and the buffer
// edge cases between two sessions of this layer in memory.
#include <gtest/gtest.h>

#include <memory>

#include "transport/tls/tls_testutil.h"

namespace {

using tls_test::PeerProcess;
using tls_test::TestPki;

// Tests sessions in two settings: over a loopback socket against a Python server process, and as a
// client and server pair that exchange bytes in memory. One set of test certificates serves the
// whole suite, and SSL_CERT_FILE makes its CA the trusted root that client contexts load by
// default. Each test acquires the library, and teardown frees sessions and context before
// releasing it, because freeing them needs the bound functions.
class TlsSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    // Has to be set before a context is created, since the default verify paths are read at that
    // moment.
    setenv("SSL_CERT_FILE", pki_->path("ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(tls_library_acquire(), TLS_OK); }
  void TearDown() override {
    // Tests that leave these members null rely on the free functions accepting null.
    tls_session_free(client_);
    tls_session_free(server_);
    tls_context_free(server_context_);
    tls_library_release();
  }

  std::unique_ptr<PeerProcess> start_peer(const std::string &cert, const std::string &version) {
    std::vector<std::string> args = {"/usr/bin/python3", TLS_PEER_SCRIPT, "--cert",
                                     pki_->path(cert + ".pem"), "--key",
                                     pki_->path(cert + ".key")};
    // With an empty version the option is left out and the server script keeps its own default.
    if (!version.empty()) {
      args.push_back("--version");
      args.push_back(version);
    }
    return std::make_unique<PeerProcess>(args);
  }

  // A client and a server session of this layer; the client trusts the
  // server's certificate for "localhost".
  void make_pair(tls_verify_fn verify = nullptr, void *arg = nullptr) {
    std::string cert = pki_->read("server.pem"), key = pki_->read("server.key");
    ASSERT_EQ(tls_context_create(cert.data(), cert.size(), TLS_ENCODING_PEM, key.data(),
                                 key.size(), TLS_ENCODING_PEM, nullptr, nullptr,
                                 TLS_PROTO_DEFAULT, &server_context_),
              TLS_OK);
    // Only the client gets the caller's verify function, so a test's call count comes from one
    // side.
    ASSERT_EQ(tls_session_create_server(server_context_, nullptr, nullptr, &server_, nullptr),
              TLS_OK);
    ASSERT_EQ(tls_session_create("localhost", nullptr, nullptr, nullptr, TLS_PROTO_DEFAULT,
                                 verify, arg, &client_, nullptr),
              TLS_OK);
  }

  static TestPki *pki_;
  tls_session *client_ = nullptr;
  tls_session *server_ = nullptr;
  tls_context *server_context_ = nullptr;
};

TestPki *TlsSessionTest::pki_;

TEST_F(TlsSessionTest, HandshakesWithPythonServer) {
  struct {
    const char *cert;
    const char *version;
    const char *host;
    int expected;
  } cases[] = {
      {"server", "1.2", "localhost", TLS_OK},
      {"server", "1.3", "localhost", TLS_OK},
      {"server", "", "127.0.0.1", TLS_OK},
      {"server", "", "otherhost", TLS_FAILED},
      {"server", "", "127.0.0.2", TLS_FAILED},
      {"stranger", "", "localhost", TLS_FAILED},
      {"expired", "", "localhost", TLS_FAILED},
      {"server", "1.1", "localhost", TLS_FAILED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.cert << " " << c.version << " " << c.host);
    auto peer = start_peer(c.cert, c.version);
    int fd = tls_test::connect_loopback(peer->port());
    ASSERT_GE(fd, 0);
    tls_session *session = nullptr;
    ASSERT_EQ(tls_session_create(c.host, nullptr, nullptr, nullptr, TLS_PROTO_DEFAULT, nullptr,
                                 nullptr, &session, nullptr),
              TLS_OK);
    EXPECT_EQ(tls_test::handshake_over(session, fd), c.expected);
    if (c.expected == TLS_OK) {
      // A line sent and echoed back shows that the finished handshake also carries data in both
      // directions.
      EXPECT_EQ(tls_test::exchange_line(session, fd, "hi"), "echo:hi");
    }
    // Each row makes its own session, so it is freed here and not by the fixture.
    tls_session_free(session);
    close(fd);
  }
}

// What record_chain saw, and through answer what it replies: 0 accepts the peer, 1 rejects it.
struct SeenChain {
  std::string first;
  int calls = 0;
  int answer = 0;
};

int record_chain(const void *chain, unsigned size, void *arg, int reserved) {
  auto *seen = static_cast<SeenChain *>(arg);
  ++seen->calls;
  EXPECT_EQ(reserved, 0);
  // The blob starts with a 4-byte length followed by the first certificate. Checking for 4 bytes
  // first keeps size - 4 below from wrapping; a blob of 1004 bytes allows a length of up to 1000.
  if (chain && size >= 4) {
    u32 len;
    memcpy(&len, chain, 4);
    if (len <= size - 4) seen->first.assign(static_cast<const char *>(chain) + 4, len);
  }
  return seen->answer;
}

TEST_F(TlsSessionTest, VerifyFunctionSeesChainAndCanReject) {
  for (int answer : {0, 1}) {
    SCOPED_TRACE(answer);
    auto peer = start_peer("server", "");
    int fd = tls_test::connect_loopback(peer->port());
    SeenChain seen;
    seen.answer = answer;
    tls_session *session = nullptr;
    ASSERT_EQ(tls_session_create("localhost", nullptr, nullptr, nullptr, TLS_PROTO_DEFAULT,
                                 record_chain, &seen, &session, nullptr),
              TLS_OK);
    EXPECT_EQ(tls_test::handshake_over(session, fd), answer == 0 ? TLS_OK : TLS_FAILED);
    // The function is asked once per handshake, for the peer's own certificate and not for its
    // issuers.
    EXPECT_EQ(seen.calls, 1);
    // The first certificate in the blob is the server's own, in DER form.
    EXPECT_EQ(seen.first, pki_->der("server"));
    tls_session_free(session);
    close(fd);
  }
}

TEST_F(TlsSessionTest, VerifyFunctionIsNotAskedAboutAnUntrustedPeer) {
  auto peer = start_peer("stranger", "");
  int fd = tls_test::connect_loopback(peer->port());
  SeenChain seen;
  ASSERT_EQ(tls_session_create("localhost", nullptr, nullptr, nullptr, TLS_PROTO_DEFAULT,
                               record_chain, &seen, &client_, nullptr),
            TLS_OK);
  EXPECT_EQ(tls_test::handshake_over(client_, fd), TLS_FAILED);
  // The library's own check failed first, and verify_callback returns before it reaches the
  // caller's function.
  EXPECT_EQ(seen.calls, 0);
  close(fd);
}

TEST_F(TlsSessionTest, CreationArguments) {
  // A non-null start value shows that a refused creation still clears the result.
  tls_session *session = reinterpret_cast<tls_session *>(1);
  int extra = 7;
  // 0x21e and the accepted 0x11e below share the bits 0x1e, so it is the bit 0x200 that is
  // refused.
  EXPECT_EQ(tls_session_create("localhost", nullptr, nullptr, nullptr, 0x21e, nullptr, nullptr,
                               &session, &extra),
            TLS_UNSUPPORTED);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(extra, 0);
  EXPECT_EQ(tls_session_create("localhost", nullptr, nullptr, nullptr, 0x11e, nullptr, nullptr,
                               &session, nullptr),
            TLS_OK);
  tls_session_free(session);
  // Neither a host nor an address is given, which would leave nothing to check the certificate
  // against.
  EXPECT_EQ(tls_session_create(nullptr, nullptr, nullptr, nullptr, TLS_PROTO_DEFAULT, nullptr,
                               nullptr, &session, nullptr),
            TLS_INVALID_ARGUMENT);
  EXPECT_EQ(tls_session_create("localhost", nullptr, nullptr, nullptr, TLS_PROTO_DEFAULT, nullptr,
                               nullptr, nullptr, nullptr),
            TLS_INVALID_ARGUMENT);
  EXPECT_EQ(tls_session_create_server(nullptr, nullptr, nullptr, &session, nullptr),
            TLS_NO_CONTEXT);

  make_pair();
  tls_session *other = nullptr;
  // The shared context was made with TLS_PROTO_DEFAULT, and the flags passed with it must be
  // identical.
  EXPECT_EQ(tls_session_create("localhost", nullptr, server_context_, nullptr, 0x1c, nullptr,
                               nullptr, &other, nullptr),
            TLS_FLAGS_MISMATCH);
  EXPECT_EQ(other, nullptr);
}

TEST_F(TlsSessionTest, BufferEdgeCases) {
  make_pair();
  char buf[64];
  u64 len = sizeof buf;
  // Nothing has been started, so the output buffer is still empty.
  EXPECT_EQ(tls_session_take_output(client_, buf, &len), TLS_FAILED);
  EXPECT_EQ(len, 0u);

  // Half of the first handshake message is no failure during the handshake.
  tls_session_start(server_);
  tls_session_start(client_);
  std::string hello(tls_session_pending_output(client_), '\0');
  len = hello.size();
  ASSERT_EQ(tls_session_take_output(client_, &hello[0], &len), TLS_OK);
  EXPECT_EQ(tls_session_put_input(server_, hello.data(), hello.size() / 2), TLS_OK);
  // The server cannot answer until it has the whole message.
  EXPECT_EQ(tls_session_pending_output(server_), 0u);
  EXPECT_EQ(tls_session_put_input(server_, hello.data() + hello.size() / 2,
                                  hello.size() - hello.size() / 2),
            TLS_OK);
  EXPECT_GT(tls_session_pending_output(server_), 0u);
  ASSERT_EQ(tls_test::pump_handshake(client_, server_), TLS_OK);
  EXPECT_FALSE(tls_session_in_handshake(client_));

  // After it, half a record asks for more input; the rest yields plaintext.
  ASSERT_EQ(tls_session_write(server_, "hello", 5), TLS_OK);
  std::string record(tls_session_pending_output(server_), '\0');
  len = record.size();
  ASSERT_EQ(tls_session_take_output(server_, &record[0], &len), TLS_OK);
  // Three bytes do not even fill the 5-byte header of a TLS record.
  EXPECT_EQ(tls_session_put_input(client_, record.data(), 3), TLS_NEED_MORE_INPUT);
  EXPECT_EQ(tls_session_pending_plaintext(client_), 0u);
  EXPECT_EQ(tls_session_put_input(client_, record.data() + 3, record.size() - 3), TLS_OK);
  // The peek inside the pending call leaves the bytes in place, so the read below still gets all
  // five.
  EXPECT_EQ(tls_session_pending_plaintext(client_), 5u);
  len = sizeof buf;
  ASSERT_EQ(tls_session_read(client_, buf, &len), TLS_OK);
  EXPECT_EQ(std::string(buf, len), "hello");
}

TEST_F(TlsSessionTest, PeerCertificateBuffers) {
  make_pair();
  ASSERT_EQ(tls_test::handshake_in_memory(client_, server_), TLS_OK);
  std::string expected = pki_->der("server");
  u64 len = 0;
  // A null buffer is a size query: it succeeds and only fills in the length.
  EXPECT_EQ(tls_session_peer_certificate(client_, 1, nullptr, &len), TLS_OK);
  EXPECT_EQ(len, expected.size());
  std::string buf(expected.size(), '\0');
  // One byte short: the call must fail, yet report the full size so that the caller can retry.
  len = buf.size() - 1;
  EXPECT_EQ(tls_session_peer_certificate(client_, 1, &buf[0], &len), TLS_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, expected.size());
  len = buf.size();
  EXPECT_EQ(tls_session_peer_certificate(client_, 1, &buf[0], &len), TLS_OK);
  EXPECT_EQ(buf, expected);
  // This refusal leaves len alone, whereas the unknown format 5 below sets it to 0.
  EXPECT_EQ(tls_session_peer_certificate(client_, 2, &buf[0], &len), TLS_UNSUPPORTED);
  EXPECT_EQ(tls_session_peer_certificate(client_, 5, &buf[0], &len), TLS_INVALID_ARGUMENT);
  EXPECT_EQ(len, 0u);
  // The server asked for no client certificate.
  len = 0;
  EXPECT_EQ(tls_session_peer_certificate(server_, 1, nullptr, &len), TLS_FAILED);
}

TEST_F(TlsSessionTest, RejectionInMemoryEndsTheHandshake) {
  SeenChain seen;
  seen.answer = 1;
  make_pair(record_chain, &seen);
  // The certificate itself is good, so the failure comes only from the answer 1 of record_chain.
  EXPECT_EQ(tls_test::handshake_in_memory(client_, server_), TLS_FAILED);
  EXPECT_EQ(seen.calls, 1);
}

TEST_F(TlsSessionTest, ShutdownBothWays) {
  make_pair();
  ASSERT_EQ(tls_test::handshake_in_memory(client_, server_), TLS_OK);
  EXPECT_FALSE(tls_session_is_shut_down(client_));
  EXPECT_EQ(tls_session_shutdown(client_), TLS_FAILED);  // the peer's notice is still due
  // Sending one's own notice is enough to count as shut down.
  EXPECT_TRUE(tls_session_is_shut_down(client_));
  // Carries the client's closing notice over to the server.
  tls_test::transfer(client_, server_);
  char buf[16];
  u64 len = sizeof buf;
  // A proper close reads as success with no bytes, which sets it apart from a failed read.
  EXPECT_EQ(tls_session_read(server_, buf, &len), TLS_OK);
  EXPECT_EQ(len, 0u);
  // The server has already received the client's notice, so sending its own completes the exchange
  // in one call.
  EXPECT_EQ(tls_session_shutdown(server_), TLS_OK);
}

}  // namespace
