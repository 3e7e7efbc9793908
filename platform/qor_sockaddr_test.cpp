/*
 * These tests build address entries from numeric text, raw bytes, local paths and the resolver,
 * then check them through the readers, printers, comparison and hash. Entries are held by an
 * owning pointer that destroys the whole list, so a failed assertion leaks nothing. Several tests
 * first store a marker as the last error, so that the code they expect must come from the call
 * under test. Expected lengths and family numbers are those of Linux, and the resolver tests need
 * localhost to resolve.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "platform/crc32.h"
#include "platform/lasterr.h"
#include "platform/qor_socket.h"

namespace {

// Destroying the head frees every entry behind it, so an Addr must hold the head of a list and not
// an entry from its middle.
struct AddrDeleter {
  void operator()(_qor_sockaddr_t_ *a) const { qor_sockaddr_destroy(a); }
};
using Addr = std::unique_ptr<_qor_sockaddr_t_, AddrDeleter>;

// IPv4 is tried first; inet_pton refuses text such as "::1" for AF_INET, and it is then parsed as
// IPv6. Text that fits neither fails the expectation.
Addr inet(const char *text, int port) {
  u8 raw[16];
  if (inet_pton(AF_INET, text, raw) == 1) return Addr(qor_sockaddr_create(raw, port, QOR_AF_INET));
  EXPECT_EQ(inet_pton(AF_INET6, text, raw), 1) << text;
  return Addr(qor_sockaddr_create(raw, port, QOR_AF_INET6));
}

Addr unix_path(const char *path) { return Addr(qor_sockaddr_create(path, 0, QOR_AF_UNIX)); }

// Flags 0x300 in the last case set both type bits, which must give socket type 0. The lengths 16
// and 28 are the sizes of sockaddr_in and sockaddr_in6.
TEST(SockAddr, CreatesInternetAddressesFromRawBytes) {
  struct Case {
    const char *text;
    int port;
    u32 flags;
    int sys_family, socktype, layer_family;
    u32 len;
  } cases[] = {
      {"10.0.0.1", 80, QOR_AF_INET | QOR_SOCK_STREAM, AF_INET, SOCK_STREAM, 1, 16},
      {"255.1.2.3", 65535, QOR_AF_INET | QOR_SOCK_DGRAM, AF_INET, SOCK_DGRAM, 1, 16},
      {"::1", 443, QOR_AF_INET6 | QOR_SOCK_DGRAM, AF_INET6, SOCK_DGRAM, 2, 28},
      {"2001:db8::5", 0, QOR_AF_INET6 | 0x300, AF_INET6, 0, 2, 28},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    u8 raw[16];
    ASSERT_EQ(inet_pton(c.sys_family, c.text, raw), 1);
    Addr a(qor_sockaddr_create(raw, c.port, c.flags));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->family, c.sys_family);
    EXPECT_EQ(a->socktype, c.socktype);
    EXPECT_EQ(a->addrlen, c.len);
    EXPECT_EQ(qor_sockaddr_get_family(a.get()), c.layer_family);

    char buf[64];
    int port = -1;
    EXPECT_STREQ(qor_sockaddr_to_string(a.get(), buf, sizeof buf, &port), c.text);
    EXPECT_EQ(port, c.port);

    const bool v4 = c.sys_family == AF_INET;
    // Resetting the port shows that the accessor stores it too, and not just the printer before
    // it.
    port = -1;
    const void *bytes = v4 ? qor_sockaddr_in_addr(a.get(), &port) : qor_sockaddr_in6_addr(a.get(), &port);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(memcmp(bytes, raw, v4 ? 4 : 16), 0);
    EXPECT_EQ(port, c.port);

    // The accessors and printers of the other family refuse it.
    qor_lasterr_set(QOR_KIND_RESULT, 4242);
    EXPECT_EQ(v4 ? qor_sockaddr_in6_addr(a.get(), nullptr) : qor_sockaddr_in_addr(a.get(), nullptr), nullptr);
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
    EXPECT_EQ(qor_sockaddr_unix_path(a.get()), nullptr);
    // buf still holds the address printed above, so finding it empty afterwards proves that the
    // failing printer cleared it.
    EXPECT_EQ(v4 ? qor_sockaddr_in6_to_string(a.get(), buf, sizeof buf, nullptr)
                 : qor_sockaddr_in_to_string(a.get(), buf, sizeof buf, nullptr),
              nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EAFNOSUPPORT));
  }
}

TEST(SockAddr, CreateRefusesMissingBytesAndUnknownFamilies) {
  const u8 raw[16] = {};
  // The marker differs from the expected error, so a create call that failed without setting one
  // would be noticed.
  qor_lasterr_set(QOR_KIND_RESULT, 4242);
  // 0x100 names a stream type but leaves the family bits at 0.
  EXPECT_EQ(qor_sockaddr_create(raw, 1, 0x100), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EAFNOSUPPORT));
  EXPECT_EQ(qor_sockaddr_create(nullptr, 1, QOR_AF_INET), nullptr);
}

// Covers the cut of long paths, abstract names, and the printer's demand for a full-length
// address.
TEST(SockAddr, LocalAddressesKeepTheirLimits) {
  const std::string long_path(200, 'p');
  Addr a = unix_path(long_path.c_str());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->family, AF_UNIX);
  EXPECT_EQ(a->addrlen, sizeof(sockaddr_un));
  EXPECT_EQ(qor_sockaddr_get_family(a.get()), 3);
  // 107 is the 108 bytes of sun_path less the terminator.
  EXPECT_EQ(std::string(qor_sockaddr_unix_path(a.get())), long_path.substr(0, 107));

  char buf[200];
  EXPECT_EQ(std::string(qor_sockaddr_to_string(a.get(), buf, sizeof buf, nullptr)), long_path.substr(0, 107));
  // Unlike the internet printers, a local path that does not fit is cut: size 5 leaves four
  // characters and the terminator.
  EXPECT_STREQ(qor_sockaddr_unix_to_string(a.get(), buf, 5), "pppp");

  // Abstract name: the leading NUL stays, the rest is cut to 106 characters.
  std::string abstract(1, '\0');
  // The NUL needs the counted constructor above, and the 150 characters exceed the 106 that are
  // kept, so the cut is exercised.
  abstract += std::string(150, 'n');
  Addr b(qor_sockaddr_create_unix(abstract.c_str()));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->addrlen, sizeof(sockaddr_un));
  const char *path = qor_sockaddr_unix_path(b.get());
  EXPECT_EQ(path[0], '\0');
  EXPECT_EQ(std::string(path + 1), std::string(106, 'n'));

  Addr c(qor_sockaddr_create_unix("/run/x.sock"));
  EXPECT_STREQ(qor_sockaddr_unix_path(c.get()), "/run/x.sock");

  // A local address shorter than the full structure is not printed.
  sockaddr_un shorter{};
  shorter.sun_family = AF_UNIX;
  memcpy(shorter.sun_path, "/a", 3);
  // The length is 2 bytes of family plus 3 for "/a" and its NUL, 5 in all, against 110 for the
  // whole structure.
  Addr d(qor_sockaddr_create_raw(&shorter, offsetof(sockaddr_un, sun_path) + 3));
  ASSERT_TRUE(d);
  // The address itself says AF_UNIX, but raw copies record 0 in the entry.
  EXPECT_EQ(d->family, 0);
  // The accessor checks the family alone, so it still returns the path that the printer below
  // refuses.
  EXPECT_STREQ(qor_sockaddr_unix_path(d.get()), "/a");
  strcpy(buf, "old");
  EXPECT_EQ(qor_sockaddr_to_string(d.get(), buf, sizeof buf, nullptr), nullptr);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EAFNOSUPPORT));
}

TEST(SockAddr, PrintingIntoASmallBufferFailsWithAnEmptyText) {
  Addr a = inet("10.0.0.1", 80);
  char buf[8] = "unused";
  int port = -1;
  EXPECT_EQ(qor_sockaddr_to_string(a.get(), buf, 4, &port), nullptr);
  EXPECT_STREQ(buf, "");
  // The port must keep its old value when the text could not be written.
  EXPECT_EQ(port, -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, ENOSPC));
  EXPECT_EQ(qor_sockaddr_to_string(a.get(), buf, 0, nullptr), nullptr);
}

TEST(SockAddr, RawAddressesOfOtherOrNoFamily) {
  // One byte cannot hold the two-byte family, so the address counts as having none although the
  // byte equals AF_INET.
  const u8 tiny[1] = {AF_INET};
  Addr a(qor_sockaddr_create_raw(tiny, 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(qor_sockaddr_get_family(a.get()), -1);
  EXPECT_EQ(qor_sockaddr_in_addr(a.get(), nullptr), nullptr);
  EXPECT_EQ(qor_sockaddr_get_family(nullptr), -1);

  sockaddr other{};
  // AF_PACKET is a real Linux family that the address layer does not handle.
  other.sa_family = AF_PACKET;
  Addr b(qor_sockaddr_create_raw(&other, sizeof other));
  char buf[32];
  EXPECT_EQ(qor_sockaddr_get_family(b.get()), -1);
  EXPECT_EQ(qor_sockaddr_to_string(b.get(), buf, sizeof buf, nullptr), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EAFNOSUPPORT));
}

// The expected values are exact and not just signs: 80 - 443 is -363, and AF_INET - AF_INET6 is 2
// - 10 = -8. In the third case 200 must rank above 1, which signed bytes would reverse, as 200
// would read as -56. The ports there are 1 and 9, so a port compared first would also give the
// wrong sign.
TEST(SockAddr, CompareOrdersByFamilyBytesThenPort) {
  struct Case {
    Addr a, b;
    int expected;
  } cases[] = {
      {inet("10.0.0.1", 80), inet("10.0.0.1", 443), 80 - 443},
      {inet("10.0.0.1", 443), inet("10.0.0.1", 443), 0},
      {inet("10.0.0.200", 1), inet("10.0.0.1", 9), 1},  // bytes compare unsigned
      {inet("10.0.0.1", 9), inet("10.0.0.200", 1), -1},
      {inet("10.0.0.1", 80), inet("::1", 80), AF_INET - AF_INET6},
      {inet("fe80::1", 1), inet("fe80::1", 2), -1},
      {inet("fe80::1", 1), inet("::1", 1), 1},
      {unix_path("/a"), unix_path("/b"), -1},
      {unix_path("/b"), unix_path("/a"), 1},
      {unix_path("/a"), unix_path("/a"), 0},
      {unix_path("/a"), inet("10.0.0.1", 80), AF_UNIX - AF_INET},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qor_sockaddr_compare(c.a.get(), c.b.get()), c.expected);
  }
  sockaddr other{};
  other.sa_family = AF_PACKET;
  Addr raw(qor_sockaddr_create_raw(&other, sizeof other));
  // An unsupported family is not even equal to itself.
  EXPECT_EQ(qor_sockaddr_compare(raw.get(), raw.get()), -1);
}

TEST(SockAddr, HashCoversTheAddressBytesOnly) {
  const u8 v4[4] = {10, 0, 0, 1};
  // The group f00 is the bytes 0x0f and 0x00, hence the 15 in third place.
  const u8 v6[16] = {0xfe, 0x80, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(qor_sockaddr_hash(inet("10.0.0.1", 80).get()), crc32_update(v4, 4, 0));
  // Port 443 must give the same hash as port 80 above.
  EXPECT_EQ(qor_sockaddr_hash(inet("10.0.0.1", 443).get()), crc32_update(v4, 4, 0));
  EXPECT_EQ(qor_sockaddr_hash(inet("fe80:f00::1", 1).get()), crc32_update(v6, 16, 0));
  EXPECT_EQ(qor_sockaddr_hash(unix_path("/a").get()), 0u);
  EXPECT_EQ(qor_sockaddr_hash(nullptr), 0u);
}

TEST(SockAddr, ResolvesNumericAndLocalHostNames) {
  // An empty families set accepts any family, since localhost may resolve to IPv4, IPv6 or both. A
  // single socktype must match exactly, while several are just required to be present, as a lookup
  // without hints can also return SOCK_RAW. The fourth case sets both type flags and expects
  // stream to win.
  struct Case {
    const char *host;
    int port;
    u32 flags;
    std::set<int> families, socktypes;
  } cases[] = {
      {"localhost", 80, QOR_RESOLVE_IPV4 | QOR_RESOLVE_STREAM, {AF_INET}, {SOCK_STREAM}},
      {"localhost", 80, 0, {}, {SOCK_STREAM, SOCK_DGRAM}},
      {"::1", 53, QOR_RESOLVE_IPV6 | QOR_RESOLVE_NUMERIC | QOR_RESOLVE_DGRAM, {AF_INET6}, {SOCK_DGRAM}},
      {"127.0.0.1", 7, QOR_RESOLVE_NUMERIC | QOR_RESOLVE_STREAM | QOR_RESOLVE_DGRAM, {AF_INET}, {SOCK_STREAM}},
      {nullptr, 8080, QOR_RESOLVE_IPV4 | QOR_RESOLVE_PASSIVE | QOR_RESOLVE_STREAM, {AF_INET}, {SOCK_STREAM}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "(passive)") + " flags " + std::to_string(c.flags));
    Addr list(qor_sockaddr_resolve(c.host, c.port, c.flags));
    ASSERT_TRUE(list);
    std::set<int> families, socktypes;
    for (const _qor_sockaddr_t_ *e = list.get(); e; e = qor_sockaddr_next(e)) {
      families.insert(e->family);
      socktypes.insert(e->socktype);
      char buf[64];
      int port = -1;
      ASSERT_NE(qor_sockaddr_to_string(e, buf, sizeof buf, &port), nullptr);
      EXPECT_EQ(port, c.port);
      // A null host with the passive flag yields the wildcard address for binding.
      if (!c.host) {
        EXPECT_STREQ(buf, "0.0.0.0");
      }
    }
    if (!c.families.empty()) {
      EXPECT_EQ(families, c.families);
    }
    for (int type : c.socktypes) EXPECT_TRUE(socktypes.count(type)) << type;
    if (c.socktypes.size() == 1) {
      EXPECT_EQ(socktypes, c.socktypes);
    }
  }
}

TEST(SockAddr, ResolverFailureIsReportedAsAResolverError) {
  qor_lasterr_set(QOR_KIND_RESULT, 4242);
  // The numeric flag forbids a name lookup, so this fails at once without depending on a network.
  EXPECT_EQ(qor_sockaddr_resolve("not-a-number", 1, QOR_RESOLVE_NUMERIC), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_GAI, EAI_NONAME));
  EXPECT_STREQ(qor_lasterr_text(), "Host not found");
}

TEST(SockAddr, CloneIsADeepCopyOfTheWholeList) {
  // Without hints each address comes back once per socket type, so the list has several entries
  // and the copying of links is really tested.
  Addr list(qor_sockaddr_resolve("localhost", 80, 0));
  ASSERT_TRUE(list);
  Addr copy(qor_sockaddr_clone(list.get()));
  ASSERT_TRUE(copy);
  const _qor_sockaddr_t_ *a = list.get();
  const _qor_sockaddr_t_ *b = copy.get();
  for (; a && b; a = a->next, b = b->next) {
    // Different pointers show that the bytes were copied and not shared; otherwise both owners
    // would free the same block.
    EXPECT_NE(a->addr, b->addr);
    EXPECT_EQ(a->addrlen, b->addrlen);
    EXPECT_EQ(a->family, b->family);
    EXPECT_EQ(a->socktype, b->socktype);
    EXPECT_EQ(a->protocol, b->protocol);
    EXPECT_EQ(qor_sockaddr_compare(a, b), 0);
  }
  // Both walks must end together, which proves equal lengths.
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(qor_sockaddr_clone(nullptr), nullptr);
  // Destroying a null list must be harmless.
  qor_sockaddr_destroy(nullptr);
}

}  // namespace
