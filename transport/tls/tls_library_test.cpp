// Binding the TLS library: by the versioned names, through libssl alone,
// and the failures with fake libraries that export chosen names.
#include <gtest/gtest.h>

#include "transport/tls/tls_table.h"
#include "transport/tls/tls_testing.h"

namespace {

// Acquires and releases the TLS library binding under different lists of candidate names and
// checks the result code, the loaded state and the bound table. Each list ends in a null pointer,
// and a test installs its lists before it acquires. The fixture releases the binding and clears
// the lists afterwards, so no test inherits another's library.
const char *const kNowhere[] = {"/nonexistent/libtls-missing.so.3", nullptr};
const char *const kCryptoVersioned[] = {"libcrypto.so.3", nullptr};
const char *const kSslVersioned[] = {"libssl.so.3", nullptr};
const char *const kFakeComplete[] = {TLS_FAKE_COMPLETE, nullptr};
const char *const kFakeMissingOne[] = {TLS_FAKE_MISSING_ONE, nullptr};
const char *const kFakeNoMethods[] = {TLS_FAKE_NO_METHODS, nullptr};

class TlsLibraryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tls_library_release();
    tls_library_set_names_for_testing(nullptr, nullptr);
  }
};

TEST_F(TlsLibraryTest, AcquireAndReleaseCycle) {
  EXPECT_FALSE(tls_library_is_loaded());
  tls_library_release();  // nothing bound: nothing happens
  ASSERT_EQ(tls_library_acquire(), TLS_OK);
  EXPECT_TRUE(tls_library_is_loaded());
  const tls_function_table *table = tls_table();
  int first_index = tls_ex_index;
  EXPECT_GE(first_index, 0);

  // A second acquire while bound fails but must leave the existing table in place.
  EXPECT_EQ(tls_library_acquire(), TLS_FAILED);
  EXPECT_TRUE(tls_library_is_loaded());
  EXPECT_EQ(tls_table(), table);

  tls_library_release();
  EXPECT_FALSE(tls_library_is_loaded());
  ASSERT_EQ(tls_library_acquire(), TLS_OK);
  // The new binding gets another index, so one kept from before the release must not be used
  // again.
  EXPECT_NE(tls_ex_index, first_index);
  EXPECT_EQ(tls_library_set_option(1), TLS_UNSUPPORTED);
}

TEST_F(TlsLibraryTest, BindsByVersionedNamesAlone) {
  tls_library_set_names_for_testing(kCryptoVersioned, kSslVersioned);
  ASSERT_EQ(tls_library_acquire(), TLS_OK);
  const tls_function_table *t = tls_table();
  EXPECT_NE(t->TLS_method, nullptr);
  // OpenSSL 3 exports no SSLv2_method, so acquire has to succeed with that entry null.
  EXPECT_EQ(t->SSLv2_method, nullptr);
  EXPECT_NE(t->SSL_get1_peer_certificate, nullptr);
}

TEST_F(TlsLibraryTest, BindsThroughTheSslHandleAlone) {
  tls_library_set_names_for_testing(kNowhere, kSslVersioned);
  ASSERT_EQ(tls_library_acquire(), TLS_OK);
  // X509_verify_cert lives in libcrypto, which libssl depends on, so a lookup through the libssl
  // handle still finds it.
  EXPECT_NE(tls_table()->X509_verify_cert, nullptr);
}

TEST_F(TlsLibraryTest, NeitherLibraryLoads) {
  tls_library_set_names_for_testing(kNowhere, kNowhere);
  EXPECT_EQ(tls_library_acquire(), TLS_NO_LIBRARY);
  EXPECT_FALSE(tls_library_is_loaded());
}

TEST_F(TlsLibraryTest, FakeLibraries) {
  struct {
    const char *const *ssl;
    int expected;
  } cases[] = {
      {kFakeComplete, TLS_OK},
      {kFakeMissingOne, TLS_FAILED},
      {kFakeNoMethods, TLS_FAILED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ssl[0]);
    tls_library_set_names_for_testing(kNowhere, c.ssl);
    EXPECT_EQ(tls_library_acquire(), c.expected);
    EXPECT_EQ(tls_library_is_loaded(), c.expected == TLS_OK);
    // Without this, the binding made by the first case would make the later acquires fail merely
    // for being repeated.
    tls_library_release();
  }
}

}  // namespace
