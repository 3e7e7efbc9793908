// HTTPS to a loopback nginx with a test CA trusted through SSL_CERT_FILE,
// directly and through a tinyproxy CONNECT tunnel, and the refusals: a
// wrong host name, an unknown CA, a redirect from HTTPS to HTTP.
#include <gtest/gtest.h>

#include <memory>

#include "transport/http/http.h"
#include "transport/http/http_servers_testutil.h"

namespace {

// Runs whole requests through http_request_perform and compares the returned code, and often the
// body, with what is expected. The suite set-up creates the certificates, directory, nginx and
// proxy once and writes the file that the requests fetch. SetUp then checks before each test that
// both servers are ready and points SSL_CERT_FILE at the test CA, which matters because one test
// changes that variable. Most requests go through get, while the caller-check test uses the entry
// point directly to pass a verify callback or a client certificate.
class HttpTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new tls_test::TestPki();
    dir_ = new tls_test::TempDir();
    nginx_ = new http_test::Nginx(*pki_, dir_->path());
    proxy_ = new http_test::Tinyproxy(dir_->path());
    tls_test::write_file(dir_->path() + "/www/file", "served over TLS\n");
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: both servers were given the directory's path, and nginx the PKI
    // as well.
    delete proxy_;
    delete nginx_;
    delete dir_;
    delete pki_;
  }
  void SetUp() override {
    ASSERT_TRUE(nginx_->ready());
    ASSERT_TRUE(proxy_->ready());
    setenv("SSL_CERT_FILE", pki_->path("ca.pem").c_str(), 1);
  }

  // receive_size goes in as the buffer's capacity, 256, and comes back as the number of body
  // bytes, 16 for the served file.
  static std::pair<int, std::string> get(const http_server_info &info) {
    char buf[256];
    http_body_info body{0, nullptr, nullptr, nullptr, sizeof buf, buf};
    int result = http_request_perform(HTTP_OP_GET, &info, nullptr, &body, nullptr, 20, nullptr,
                                      nullptr);
    return {result, std::string(buf, body.receive_size)};
  }

  static tls_test::TestPki *pki_;
  static tls_test::TempDir *dir_;
  static http_test::Nginx *nginx_;
  static http_test::Tinyproxy *proxy_;
};

tls_test::TestPki *HttpTlsTest::pki_;
tls_test::TempDir *HttpTlsTest::dir_;
http_test::Nginx *HttpTlsTest::nginx_;
http_test::Tinyproxy *HttpTlsTest::proxy_;

TEST_F(HttpTlsTest, DirectAndThroughTheTunnel) {
  u32 proxy = static_cast<u32>(proxy_->port());
  // The initializers give host, port, path, proxy host, proxy port, use_tls and try_each_address,
  // in that order.
  struct {
    const char *what;
    http_server_info info;
  } cases[] = {
      {"direct", {"localhost", static_cast<u32>(nginx_->tls_port()), "/file", nullptr, 0, 1, 0}},
      {"numeric address", {"127.0.0.1", static_cast<u32>(nginx_->tls_port()), "/file", nullptr, 0, 1, 0}},
      {"each address", {"localhost", static_cast<u32>(nginx_->tls_port()), "/file", nullptr, 0, 1, 1}},
      {"tunnel, TLS 1.3",
       {"localhost", static_cast<u32>(nginx_->tls13_port()), "/file", "127.0.0.1", proxy, 1, 0}},
      {"plain through the proxy",
       {"127.0.0.1", static_cast<u32>(nginx_->plain_port()), "/file", "127.0.0.1", proxy, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto [result, body] = get(c.info);
    EXPECT_EQ(result, HTTP_OK);
    EXPECT_EQ(body, "served over TLS\n");
  }
}

TEST_F(HttpTlsTest, Refusals) {
  u32 port = static_cast<u32>(nginx_->tls_port());
  u32 proxy = static_cast<u32>(proxy_->port());
  // The transport runs its handshake inside the first send and not while connecting, so a refused
  // certificate is expected as a send failure.
  EXPECT_EQ(get({"127.0.0.2", port, "/file", nullptr, 0, 1, 0}).first, HTTP_SEND_FAILED);
  EXPECT_EQ(get({"127.0.0.2", port, "/file", "127.0.0.1", proxy, 1, 0}).first, HTTP_SEND_FAILED);
  EXPECT_EQ(get({"localhost", port, "/away", nullptr, 0, 1, 0}).first, HTTP_BAD_URL);
  // The same localhost requests succeed under the first CA, so only the trust file explains these
  // two failures. SetUp restores the variable for the next test.
  setenv("SSL_CERT_FILE", pki_->path("other_ca.pem").c_str(), 1);
  EXPECT_EQ(get({"localhost", port, "/file", nullptr, 0, 1, 0}).first, HTTP_SEND_FAILED);
  EXPECT_EQ(get({"localhost", port, "/file", "127.0.0.1", proxy, 1, 0}).first, HTTP_SEND_FAILED);
}

int reject_peer(const void *, unsigned, void *calls, int) {
  ++*static_cast<int *>(calls);
  return 1;
}

TEST_F(HttpTlsTest, CallerChecksAndCredentials) {
  http_server_info info{"localhost", static_cast<u32>(nginx_->tls_port()), "/file", nullptr, 0, 1,
                        0};
  char buf[64];
  http_body_info body{0, nullptr, nullptr, nullptr, sizeof buf, buf};
  int calls = 0;
  http_verify_callback verify{reject_peer, &calls};
  EXPECT_EQ(http_request_perform(HTTP_OP_GET, &info, nullptr, &body, nullptr, 20, nullptr, &verify),
            HTTP_SEND_FAILED);
  // The count shows that the failure came through the callback, with the caller's own argument
  // handed to it.
  EXPECT_EQ(calls, 1);
  const char junk[] = "not a certificate";
  http_client_certificate cert{junk, sizeof junk, TLS_ENCODING_DER};
  EXPECT_EQ(http_request_perform(HTTP_OP_GET, &info, nullptr, &body, nullptr, 20, &cert, nullptr),
            HTTP_SERVER_AUTH);
}

TEST_F(HttpTlsTest, TransportInitBindsOnce) {
  // Starting from a torn-down transport makes the first init succeed whatever ran earlier. The
  // request at the end shows that the refused second init leaves the first one working.
  http_transport_fini();
  EXPECT_EQ(http_transport_init(0), HTTP_OK);
  EXPECT_EQ(http_transport_init(0), HTTP_NO_MEMORY);
  EXPECT_EQ(get({"localhost", static_cast<u32>(nginx_->tls_port()), "/file", nullptr, 0, 1, 0}).first,
            HTTP_OK);
}

}  // namespace
