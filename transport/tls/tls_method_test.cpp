// Choosing the protocol method and the switched-off versions over tables
// with chosen method constructors present or absent.
#include <gtest/gtest.h>

#include "transport/tls/tls_table.h"

namespace {

// Checks tls_method_select without a TLS library, using tables whose constructors are present or
// null as each case demands. The addresses of three static bytes serve as methods; they are
// compared but not dereferenced, so a case can tell which constructor supplied the result.
char generic_tag, v2_tag, v3_tag;
const SSL_METHOD *generic() { return reinterpret_cast<const SSL_METHOD *>(&generic_tag); }
const SSL_METHOD *v2() { return reinterpret_cast<const SSL_METHOD *>(&v2_tag); }
const SSL_METHOD *v3() { return reinterpret_cast<const SSL_METHOD *>(&v3_tag); }
// The selection only tests whether the versioned TLS constructors exist, so what they return does
// not matter.
const SSL_METHOD *unused() { return nullptr; }

enum Have : unsigned {
  kGeneric = 1,
  kV2 = 2,
  kV3 = 4,
  kTls1 = 8,
  kTls11 = 16,
  kTls12 = 32,
  kAll = 63,
};

tls_function_table table_with(unsigned have) {
  // Zeroed entries are how a constructor is shown as absent.
  tls_function_table t{};
  if (have & kGeneric) t.TLS_method = generic;
  if (have & kV2) t.SSLv2_method = v2;
  if (have & kV3) t.SSLv3_method = v3;
  if (have & kTls1) t.TLSv1_method = unused;
  if (have & kTls11) t.TLSv1_1_method = unused;
  if (have & kTls12) t.TLSv1_2_method = unused;
  return t;
}

TEST(TlsMethodSelect, Table) {
  struct {
    unsigned have;
    unsigned flags;
    const SSL_METHOD *method;
    u64 options;
  } cases[] = {
      {kAll, 0x1c, generic(), 0x03000000},
      {kAll, 0x1e, generic(), 0x01000000},
      {kAll, 0x03, generic(), 0},
      {kAll, 0x02, v3(), 0},
      {kAll, 0x01, v2(), 0},
      {kAll, 0x0c, generic(), 0x0b000000},
      {kAll & ~kTls12, 0x0c, generic(), 0x03000000},
      {kAll, 0x10, generic(), 0x17000000},
      {kAll, 0, generic(), 0},
      {kAll & ~kV2, 0x03, v3(), 0},
      {kAll & ~kV2, 0x01, generic(), 0},
      {kAll & ~kGeneric, 0x1c, nullptr, 0x03000000},
      {kAll & ~kGeneric, 0x03, v3(), 0},
      {kTls12, 0, nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "have " << c.have << " flags " << c.flags);
    tls_function_table t = table_with(c.have);
    // A starting value that no case expects proves that options is overwritten even when the
    // result is 0.
    u64 options = 99;
    EXPECT_EQ(tls_method_select(&t, c.flags, &options), c.method);
    EXPECT_EQ(options, c.options);
  }
}

}  // namespace
