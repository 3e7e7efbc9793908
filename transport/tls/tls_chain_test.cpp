// Chain blobs checked against the default trust locations: trusted chains,
// the refusals with their trust flags, and malformed blobs.
#include <gtest/gtest.h>

#include "transport/tls/tls_testutil.h"

namespace {

using tls_test::TestPki;

// Builds one blob entry: the length in the machine's own byte order, as BlobReader copies it out,
// followed by the DER bytes.
std::string entry(const std::string &der) {
  u32 len = static_cast<u32>(der.size());
  return std::string(reinterpret_cast<const char *>(&len), sizeof len) + der;
}

class TlsChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    // Makes the test CA the default trust location. It has to be set before a store loads its
    // default paths.
    setenv("SSL_CERT_FILE", pki_->path("ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // Acquiring fails while the library is already bound, so each test must release it again in
  // TearDown.
  void SetUp() override { ASSERT_EQ(tls_library_acquire(), TLS_OK); }
  void TearDown() override { tls_library_release(); }

  static std::string blob(std::initializer_list<const char *> names) {
    std::string out;
    for (const char *name : names) out += entry(pki_->der(name));
    return out;
  }

  static TestPki *pki_;
};

TestPki *TlsChainTest::pki_;

// The malformed rows fail in different ways. Dropping the last byte leaves a length that passes
// the end, while the two bytes "ab" are too short to hold a length at all.
TEST_F(TlsChainTest, Answers) {
  std::string server = entry(pki_->der("server"));
  struct {
    const char *what;
    std::string blob;
    int answer;
    u32 trust;
  } cases[] = {
      {"one trusted certificate", server, 0, TLS_TRUST_OK},
      {"leaf with its intermediate", blob({"leaf", "inter"}), 0, TLS_TRUST_OK},
      {"three certificates", blob({"leaf", "inter", "ca"}), 0, TLS_TRUST_OK},
      {"unknown root", blob({"stranger"}), 6, TLS_TRUST_NO_ISSUER},
      {"missing intermediate", blob({"leaf"}), 6, TLS_TRUST_NO_ISSUER},
      {"expired", blob({"expired"}), 8, TLS_TRUST_NOT_IN_VALIDITY},
      {"first entry no certificate", entry("not a certificate"), -1, TLS_TRUST_NO_ISSUER},
      {"later entry no certificate", server + entry("junk"), 0, TLS_TRUST_OK},
      {"length past the end", server.substr(0, server.size() - 1), -1, TLS_TRUST_NO_ISSUER},
      {"trailing bytes", server + "ab", -1, TLS_TRUST_NO_ISSUER},
      {"empty", "", -1, TLS_TRUST_NO_ISSUER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A value outside the expected flags shows that the call really wrote trust.
    u32 trust = 77;
    EXPECT_EQ(tls_verify_chain(c.blob.data(), c.blob.size(), &trust), c.answer);
    EXPECT_EQ(trust, c.trust);
  }
  EXPECT_EQ(tls_verify_chain(server.data(), server.size(), nullptr), 0);
}

// Runs without the fixture, so no library has been acquired; the trust flag must still be set.
TEST(TlsChainUnbound, NeedsTheLibrary) {
  u32 trust = 0;
  EXPECT_EQ(tls_verify_chain("x", 1, &trust), -1);
  EXPECT_EQ(trust, TLS_TRUST_NO_ISSUER);
}

}  // namespace
