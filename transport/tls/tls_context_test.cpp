// Contexts with client credentials in every encoding, presented to a
// loopback Python server that requires a client certificate, and the
// credential failures.
#include <gtest/gtest.h>

#include <memory>

#include "transport/tls/tls_testutil.h"

namespace {

using tls_test::PeerProcess;
using tls_test::TestPki;

// Widens each char to one unit, which is correct for the ASCII phrases used here.
std::u16string utf16(const char *text) { return std::u16string(text, text + strlen(text)); }

class TlsContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    // The client side finds the server's issuer through the default trust locations, so they are
    // pointed at the test CA.
    setenv("SSL_CERT_FILE", pki_->path("ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // Each test binds the library afresh; a missed release would make the next acquire fail.
  void SetUp() override { ASSERT_EQ(tls_library_acquire(), TLS_OK); }
  void TearDown() override { tls_library_release(); }

  // Creates a context from files of the test PKI. An empty key_file becomes a null key, and a null
  // pass becomes a null phrase, which is not the same as an empty one.
  int create(const std::string &cert_file, int cert_encoding, const std::string &key_file,
             int key_encoding, const char *pass, tls_context **out,
             unsigned flags = TLS_PROTO_DEFAULT, const void *reserved = nullptr) {
    std::string cert = pki_->read(cert_file);
    std::string key = key_file.empty() ? "" : pki_->read(key_file);
    // Kept in a local so that the characters outlive the call that reads them.
    std::u16string pass16 = pass ? utf16(pass) : u"";
    return tls_context_create(cert.data(), cert.size(), cert_encoding,
                              key_file.empty() ? nullptr : key.data(), key.size(), key_encoding,
                              pass ? reinterpret_cast<const u16 *>(pass16.c_str()) : nullptr,
                              reserved, flags, out);
  }

  // The server's answer to one line over a session made on the context.
  std::string talk(tls_context *context, const std::string &trusted_clients) {
    // trusted_clients picks the file the server is given as its client CA, which decides whether
    // the client's certificate alone is enough.
    PeerProcess peer({"/usr/bin/python3", TLS_PEER_SCRIPT, "--cert", pki_->path("server.pem"),
                      "--key", pki_->path("server.key"), "--client-ca",
                      pki_->path(trusted_clients)});
    int fd = tls_test::connect_loopback(peer.port());
    tls_session *session = nullptr;
    // The placeholder answers show which step failed: creating the session or the handshake.
    std::string answer = "<no session>";
    if (tls_session_create("localhost", nullptr, context, nullptr, TLS_PROTO_DEFAULT, nullptr,
                           nullptr, &session, nullptr) == TLS_OK) {
      answer = tls_test::handshake_over(session, fd) == TLS_OK
                   ? tls_test::exchange_line(session, fd, "hi")
                   : "<handshake failed>";
    }
    // Also reached when no session was created, with session still null. The session goes before
    // the descriptor it was using, and before the context, which the caller frees.
    tls_session_free(session);
    close(fd);
    return answer;
  }

  static TestPki *pki_;
};

TestPki *TlsContextTest::pki_;

// Covers plain and encrypted PEM keys, DER, and PKCS#12. The PKCS#12 row passes no key file and
// TLS_ENCODING_DER as key encoding, so the key has to come out of the blob.
TEST_F(TlsContextTest, ClientCertificateInEveryEncoding) {
  struct {
    const char *cert;
    int cert_encoding;
    const char *key;
    int key_encoding;
    const char *pass;
    const char *trusted;
  } cases[] = {
      {"client.pem", TLS_ENCODING_PEM, "client.key", TLS_ENCODING_PEM, nullptr,
       "client_chain.pem"},
      {"client.pem", TLS_ENCODING_PEM, "client.enc.key", TLS_ENCODING_PEM, "secret",
       "client_chain.pem"},
      {"client.der", TLS_ENCODING_DER_RSA, "client.key.der", TLS_ENCODING_DER_RSA, nullptr,
       "client_chain.pem"},
      // Only the root is trusted: the intermediate must come as an extra
      // chain certificate from the PKCS#12 blob.
      {"client.p12", TLS_ENCODING_PKCS12, "", TLS_ENCODING_DER, "secret", "ca.pem"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cert);
    tls_context *context = nullptr;
    ASSERT_EQ(create(c.cert, c.cert_encoding, c.key, c.key_encoding, c.pass, &context), TLS_OK);
    // The name in the answer shows that the server received the client's certificate and did not
    // merely accept the connection.
    EXPECT_EQ(talk(context, c.trusted), "echo:hi client:Test Client");
    tls_context_free(context);
  }
}

// The counterpart of the PKCS#12 row above: a PEM certificate brings no intermediate, so a server
// given just the root cannot complete the path.
TEST_F(TlsContextTest, WithoutTheExtraChainTheServerRefuses) {
  tls_context *context = nullptr;
  ASSERT_EQ(create("client.pem", TLS_ENCODING_PEM, "client.key", TLS_ENCODING_PEM, nullptr,
                   &context),
            TLS_OK);
  // rfind with position 0 returns 0 only when the answer starts with "echo:". The test accepts any
  // other outcome, since a refusal may show up as a failed handshake or as a missing answer.
  EXPECT_NE(talk(context, "ca.pem").rfind("echo:", 0), 0u);
  tls_context_free(context);
}

// Each row spoils one part of otherwise usable input, except the first, which shows that a
// certificate without a key is accepted. The last row's flags, 0x11e, are 0x1e with bit 0x100
// added, and that bit alone brings TLS_UNSUPPORTED.
TEST_F(TlsContextTest, CredentialFailures) {
  struct {
    const char *what;
    const char *cert;
    int cert_encoding;
    const char *key;
    int key_encoding;
    const char *pass;
    unsigned flags;
    int expected;
  } cases[] = {
      {"certificate only", "client.der", TLS_ENCODING_DER, "", TLS_ENCODING_DER, nullptr, 0x1e,
       TLS_OK},
      {"wrong PEM pass phrase", "client.pem", TLS_ENCODING_PEM, "client.enc.key",
       TLS_ENCODING_PEM, "wrong", 0x1e, TLS_BAD_CREDENTIALS},
      {"no PEM pass phrase", "client.pem", TLS_ENCODING_PEM, "client.enc.key", TLS_ENCODING_PEM,
       nullptr, 0x1e, TLS_BAD_CREDENTIALS},
      {"wrong PKCS#12 pass phrase", "client.p12", TLS_ENCODING_PKCS12, "", TLS_ENCODING_DER,
       "wrong", 0x1e, TLS_BAD_CREDENTIALS},
      {"key of another certificate", "client.pem", TLS_ENCODING_PEM, "server.key",
       TLS_ENCODING_PEM, nullptr, 0x1e, TLS_BAD_CREDENTIALS},
      {"PEM read as DER", "client.pem", TLS_ENCODING_DER, "", TLS_ENCODING_DER, nullptr, 0x1e,
       TLS_BAD_CREDENTIALS},
      {"unknown certificate encoding", "client.pem", 7, "client.key", TLS_ENCODING_PEM, nullptr,
       0x1e, TLS_BAD_CREDENTIALS},
      {"unknown key encoding", "client.pem", TLS_ENCODING_PEM, "client.key", 9, nullptr, 0x1e,
       TLS_BAD_CREDENTIALS},
      {"unsupported option", "client.pem", TLS_ENCODING_PEM, "client.key", TLS_ENCODING_PEM,
       nullptr, 0x11e, TLS_UNSUPPORTED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from a non-null marker, so the null check below proves that a failed create cleared
    // the pointer.
    tls_context *context = reinterpret_cast<tls_context *>(1);
    EXPECT_EQ(create(c.cert, c.cert_encoding, c.key, c.key_encoding, c.pass, &context, c.flags),
              c.expected);
    if (c.expected != TLS_OK) {
      EXPECT_EQ(context, nullptr);
    }
    // If create never wrote the pointer, the marker is still there and must not be freed.
    tls_context_free(context == reinterpret_cast<tls_context *>(1) ? nullptr : context);
  }
  tls_context *context = nullptr;
  // Any non-null reserved pointer is refused, so the address of a local will do.
  int marker = 0;
  EXPECT_EQ(create("client.pem", TLS_ENCODING_PEM, "client.key", TLS_ENCODING_PEM, nullptr,
                   &context, TLS_PROTO_DEFAULT, &marker),
            TLS_UNSUPPORTED);
  // A null out is rejected before the other arguments are looked at, so the null certificate does
  // not matter here.
  EXPECT_EQ(tls_context_create(nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, 0x1e, nullptr),
            TLS_INVALID_ARGUMENT);
}

}  // namespace
