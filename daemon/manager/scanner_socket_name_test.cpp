// The fallback socket names the manager follows, and the ones it refuses.
#include "daemon/manager/scanner_socket_name.h"

#include <gtest/gtest.h>

namespace {

TEST(ScannerSocketName, OnlyTheConfiguredPathWithANumberIsAFallback) {
  struct Case {
    const char *name;
    bool fallback;
  };
  // The refused rows lack the dot or the number, have something other than digits after the dot,
  // or begin with another path.
  const Case cases[] = {
      {"/run/trov.sock.1804289383", true},
      {"/run/trov.sock.0", true},
      {"/run/trov.sock", false},
      {"/run/trov.sock.", false},
      {"/run/trov.sock.12a", false},
      {"/run/trov.sock.-5", false},
      {"/run/trov.sock.12/../x", false},
      {"/run/trov.sockx.12", false},
      {"/run/other.sock.12", false},
      {"/run/trov.soc.12", false},
      {"", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(is_fallback_socket_name("/run/trov.sock", c.name), c.fallback) << c.name;
  // An empty path is a prefix of any name, so the length test has to refuse it.
  EXPECT_FALSE(is_fallback_socket_name("", ".12"));
}

TEST(ScannerSocketName, WithoutAScannerTheConfiguredPathStays) {
  // Pid 0 means no scanner, so the discovery block is not even looked up.
  EXPECT_STREQ(scanner_socket_path(0, "/run/trov.sock"), "/run/trov.sock");
}

}  // namespace
