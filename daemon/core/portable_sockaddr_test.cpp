/*
 * Converts native addresses and checks the bytes of the packed result: the whole IPv4 form against
 * literal values, the IPv6 form by its header and by comparison with the native fields.
 */
#include "daemon/core/portable_sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<u8> bytes(const portable_sockaddr &a, size_t n) {
  const u8 *p = reinterpret_cast<const u8 *>(&a);
  return std::vector<u8>(p, p + n);
}

TEST(PortableSockaddr, Ipv4HasTheDocumentedEighteenBytes) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(53);
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &in.sin_addr), 1);
  portable_sockaddr out;
  // The filler shows both a byte left unwritten within the first 18 and a write beyond them;
  // data[12] is offset 18, the first byte after the IPv4 form.
  memset(&out, 0xEE, sizeof out);
  sockaddr_in_to_portable(&in, &out);
  // 0x0E is the length 14, 0x00 0x35 is port 53 and 0xC0 0 2 1 is 192.0.2.1.
  EXPECT_EQ(bytes(out, PORTABLE_SOCKADDR_IN_SIZE),
            (std::vector<u8>{0x0E, 0, 0x02, 0, 0, 0x35, 0xC0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Only the IPv4 form is written.
  EXPECT_EQ(out.data[12], 0xEE);
}

TEST(PortableSockaddr, Ipv6CarriesFamily23AndTheNativeFields) {
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  in.sin6_port = htons(443);
  in.sin6_flowinfo = htonl(0x12345);
  in.sin6_scope_id = 7;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &in.sin6_addr), 1);
  portable_sockaddr out;
  sockaddr_in6_to_portable(&in, &out);
  const std::vector<u8> got = bytes(out, PORTABLE_SOCKADDR_IN6_SIZE);
  // Port 443 is 0x01BB, high byte first, while length and family have the low byte first.
  EXPECT_EQ(std::vector<u8>(got.begin(), got.begin() + 6),
            (std::vector<u8>{26, 0, 23, 0, 0x01, 0xBB}));
  EXPECT_EQ(memcmp(out.data, &in.sin6_flowinfo, 4), 0);
  EXPECT_EQ(memcmp(out.data + 4, &in.sin6_addr, 16), 0);
  EXPECT_EQ(memcmp(out.data + 20, &in.sin6_scope_id, 4), 0);
  // The address starts after the 4 bytes of flow information, so 2001: begins at data[4].
  EXPECT_EQ(out.data[4], 0x20);
  EXPECT_EQ(out.data[5], 0x01);
}

}  // namespace
