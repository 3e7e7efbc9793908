// Network services on 127.0.0.1: TCP through the blocking and the timed
// paths, UDP, local-socket addresses and descriptor sets.
#include "engine/services/network_services.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "engine/services/service_result.h"
#include "engine/services/service_test_util.h"
#include "platform/qor_file_testutil.h"

namespace {

using service_test::call;
using service_test::narrow;
using service_test::text;
using service_test::utf16;

// Address family and socket type share one flags word, and SocketCreate needs both: the last test
// passes a type alone and gets 7010.
constexpr u32 kTcp4 = QOR_AF_INET | QOR_SOCK_STREAM;
constexpr u32 kUdp4 = QOR_AF_INET | QOR_SOCK_DGRAM;

_qor_sockaddr_t_ *loopback(int port, u32 flags) {
  const std::u16string host = utf16("127.0.0.1");
  _qor_sockaddr_t_ *address = nullptr;
  EXPECT_EQ(call(2868, text(host), port, flags | QOR_RESOLVE_NUMERIC, &address), SVC_OK);
  return address;
}

// A socket bound to an ephemeral loopback port; *port receives the port.
i64 bound_socket(u32 flags, int *port) {
  u64 fd = 0;
  EXPECT_EQ(call(2860, flags, &fd), SVC_OK);
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The resolve flag
  // follows the socket type, so that address and socket agree when 2877 binds them.
  _qor_sockaddr_t_ *any = loopback(0, flags & QOR_SOCK_DGRAM ? QOR_RESOLVE_DGRAM
                                                             : QOR_RESOLVE_STREAM);
  EXPECT_EQ(call(2877, fd, any), SVC_OK);
  EXPECT_EQ(call(2872, any), SVC_OK);
  _qor_sockaddr_t_ *own = nullptr;
  // The bound address still says port 0 in the caller's copy, so the real port has to be read back
  // from the socket.
  EXPECT_EQ(call(2870, fd, &own), SVC_OK);
  const void *bytes = nullptr;
  EXPECT_EQ(call(2873, own, port, &bytes), SVC_OK);
  EXPECT_EQ(call(2872, own), SVC_OK);
  return static_cast<i64>(fd);
}

TEST(NetworkServices, TcpThroughTheBlockingAndTheTimedPaths) {
  int port = 0;
  const i64 listener = bound_socket(kTcp4, &port);
  ASSERT_GT(port, 0);
  ASSERT_EQ(call(2878, listener, 4), SVC_OK);

  // A timeout of -1 takes the blocking path and 5000 ms the timed one. Both rounds share the
  // listener, and each closes its own sockets and addresses.
  for (int timeout : {-1, 5000}) {
    SCOPED_TRACE(timeout);
    u64 client = 0;
    _qor_sockaddr_t_ *server = loopback(port, QOR_RESOLVE_STREAM);
    ASSERT_EQ(call(2861, server, &client), SVC_OK);
    // One thread can connect before it accepts, because the system completes the handshake into
    // the listener's backlog.
    ASSERT_EQ(call(2876, client, server, timeout), SVC_OK);
    _qor_sockaddr_t_ *peer = nullptr;
    u64 accepted = 0;
    ASSERT_EQ(call(2879, listener, &peer, timeout, &accepted), SVC_OK);
    // The 7 is a value the comparison must replace: without it, a service that wrote nothing could
    // pass the check for 0.
    i32 order = 7;
    _qor_sockaddr_t_ *client_name = nullptr;
    ASSERT_EQ(call(2870, client, &client_name), SVC_OK);
    EXPECT_EQ(call(2888, peer, client_name, &order), SVC_OK);
    EXPECT_EQ(order, 0);

    u64 sent = 0, received = 0;
    EXPECT_EQ(call(2865, client, "ping", 4, 0, timeout, &sent), SVC_OK);
    EXPECT_EQ(sent, 4u);
    char buf[8] = {};
    EXPECT_EQ(call(2866, accepted, buf, sizeof buf, 0, timeout, &received), SVC_OK);
    EXPECT_EQ(std::string(buf, received), "ping");
    // Zero lengths answer at once without touching the socket.
    EXPECT_EQ(call(2865, client, "", 0, 0, timeout, &sent), SVC_OK);
    // The earlier send left 4 here, so 0 shows that the empty send wrote its output.
    EXPECT_EQ(sent, 0u);

    // Ending the client's sending side makes the next receive report end of stream, which is
    // SVC_OK with 0 bytes and not an error.
    EXPECT_EQ(call(2867, client, 1), SVC_OK);
    EXPECT_EQ(call(2866, accepted, buf, sizeof buf, 0, timeout, &received), SVC_OK);
    EXPECT_EQ(received, 0u);
    i32 state = 5;
    EXPECT_EQ(call(2862, accepted, &state), SVC_OK);
    EXPECT_EQ(state, 0);
    for (_qor_sockaddr_t_ *a : {server, peer, client_name}) EXPECT_EQ(call(2872, a), SVC_OK);
    EXPECT_EQ(call(2864, client), SVC_OK);
    EXPECT_EQ(call(2864, accepted), SVC_OK);
  }
  // A receive with nothing to read times out on the timed path.
  EXPECT_EQ(call(2863, listener, QOR_SOCKOPT_NONBLOCK), SVC_OK);
  u64 accepted = 0;
  // No client is waiting and the timeout is 0, so the accept fails at once. The descriptor output
  // is then all ones, which is -1 when read as signed.
  EXPECT_EQ(call(2879, listener, nullptr, 0, &accepted), SVC_FAILED);
  EXPECT_EQ(accepted, ~u64{0});
  EXPECT_EQ(call(2864, listener), SVC_OK);
}

TEST(NetworkServices, UdpSendToAndReceiveFrom) {
  int port = 0;
  const i64 server = bound_socket(kUdp4, &port);
  u64 client = 0;
  ASSERT_EQ(call(2860, kUdp4, &client), SVC_OK);
  _qor_sockaddr_t_ *to = loopback(port, QOR_RESOLVE_DGRAM);
  u64 sent = 0;
  // The client was never bound; its first send gives it a port, which is why from_port is expected
  // to be above 0 below.
  EXPECT_EQ(call(2889, client, "datagram", 8, 0, to, &sent), SVC_OK);
  EXPECT_EQ(sent, 8u);
  char buf[16] = {};
  _qor_sockaddr_t_ *from = nullptr;
  u64 received = 0;
  EXPECT_EQ(call(2890, server, buf, sizeof buf, 0, &from, &received), SVC_OK);
  EXPECT_EQ(std::string(buf, received), "datagram");
  u16 printed[64];
  int from_port = 0;
  EXPECT_EQ(call(2875, from, printed, 64, &from_port), SVC_OK);
  EXPECT_EQ(narrow(printed), "127.0.0.1");
  EXPECT_GT(from_port, 0);
  _qor_sockaddr_t_ *copy = nullptr;
  // The copy is an address of its own, so from and copy are each destroyed at the end.
  EXPECT_EQ(call(2887, from, &copy), SVC_OK);
  i32 family = 0;
  EXPECT_EQ(call(2874, copy, &family), SVC_OK);
  EXPECT_EQ(family, 1);
  for (_qor_sockaddr_t_ *a : {to, from, copy}) EXPECT_EQ(call(2872, a), SVC_OK);
  EXPECT_EQ(call(2864, client), SVC_OK);
  EXPECT_EQ(call(2864, server), SVC_OK);
}

TEST(NetworkServices, LocalSocketAddressesIgnoreThePort) {
  file_test::TempDir dir;
  const std::string name = dir / "engine-services.sock";
  const std::u16string path = utf16(name);
  _qor_sockaddr_t_ *address = nullptr;
  ASSERT_EQ(call(2868, text(path), 80, SVC_ADDRESS_LOCAL_PATH, &address), SVC_OK);
  i32 family = 0;
  EXPECT_EQ(call(2874, address, &family), SVC_OK);
  EXPECT_EQ(family, 3);
  // The resolve was given port 80, but a local path has no port: the 1234 must come back
  // untouched.
  int port = 1234;
  const void *bytes = nullptr;
  EXPECT_EQ(call(2873, address, &port, &bytes), SVC_OK);
  EXPECT_EQ(port, 1234);
  EXPECT_STREQ(static_cast<const char *>(bytes), name.c_str());
  // Starting at address instead of null proves that the end of the list is written as null.
  _qor_sockaddr_t_ *next = address;
  EXPECT_EQ(call(2871, address, &next), SVC_OK);
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(call(2872, address), SVC_OK);
}

// A socket name in a folder another user may write (such as /tmp itself)
// is refused: what it leads to could be theirs.
TEST(NetworkServices, LocalSocketNamesInASharedFolderAreRefused) {
  file_test::TempDir dir;
  const std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // The umask may strip bits from the mode given to mkdir, so chmod sets the shared, sticky mode
  // exactly.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  _qor_sockaddr_t_ *address = nullptr;
  EXPECT_EQ(call(2868, text(utf16(shared + "/s.sock")), 0, SVC_ADDRESS_LOCAL_PATH, &address),
            SVC_FAILED);
  EXPECT_EQ(address, nullptr);
}

TEST(NetworkServices, DescriptorSetsReportReadiness) {
  int port = 0;
  const i64 listener = bound_socket(kTcp4, &port);
  ASSERT_EQ(call(2878, listener, 4), SVC_OK);
  qor_select_set *set = nullptr;
  ASSERT_EQ(call(2880, &set), SVC_OK);
  ASSERT_EQ(call(2881, set, 0, listener), SVC_OK);
  i32 count = -5;
  // A timeout of 0 polls: with no client yet the count becomes 0, and the result is still SVC_OK.
  EXPECT_EQ(call(2886, set, 0, &count), SVC_OK);
  EXPECT_EQ(count, 0);

  u64 client = 0;
  _qor_sockaddr_t_ *server = loopback(port, QOR_RESOLVE_STREAM);
  ASSERT_EQ(call(2861, server, &client), SVC_OK);
  ASSERT_EQ(call(2876, client, server, -1), SVC_OK);
  // The listener is added again after the empty wait because select() keeps only the ready members
  // of a set.
  ASSERT_EQ(call(2881, set, 0, listener), SVC_OK);
  EXPECT_EQ(call(2886, set, -1, &count), SVC_OK);
  EXPECT_EQ(count, 1);
  u32 flag = 0;
  EXPECT_EQ(call(2882, set, 0, listener, &flag), SVC_OK);
  EXPECT_EQ(flag, 1u);
  // Test-and-clear answers the old state, 1, and takes the descriptor out, so the query after it
  // finds 0.
  EXPECT_EQ(call(2883, set, 0, listener, &flag), SVC_OK);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(call(2882, set, 0, listener, &flag), SVC_OK);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(call(2884, set), SVC_OK);
  EXPECT_EQ(call(2885, set), SVC_OK);
  EXPECT_EQ(call(2872, server), SVC_OK);
  EXPECT_EQ(call(2864, client), SVC_OK);
  EXPECT_EQ(call(2864, listener), SVC_OK);
}

TEST(NetworkServices, BadDescriptorsLengthsAndSelectorsAreRefused) {
  qor_select_set *set = nullptr;
  ASSERT_EQ(call(2880, &set), SVC_OK);
  char buf[4];
  u64 count = 0;
  _qor_sockaddr_t_ *from = nullptr;
  // The last value is INT_MAX + 1: it is positive in its 64-bit slot but would turn negative if it
  // were cut to an int before the check.
  for (i64 fd : {i64{-1}, i64{-2}, i64{0x80000000}}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(call(2881, set, 0, fd), SVC_INVALID_ARG);
    EXPECT_EQ(call(2882, set, 1, fd, nullptr), SVC_INVALID_ARG);
    EXPECT_EQ(call(2864, fd), SVC_INVALID_ARG);
    EXPECT_EQ(call(2865, fd, buf, 1, 0, -1, &count), SVC_INVALID_ARG);
    EXPECT_EQ(call(2890, fd, buf, 1, 0, &from, &count), SVC_INVALID_ARG);
    EXPECT_EQ(call(2878, fd, 1), SVC_INVALID_ARG);
  }
  EXPECT_EQ(call(2881, set, 3, 1), SVC_INVALID_ARG);
  // Descriptor 1 passes the descriptor check, so it is the length, one above INT_MAX, that is
  // refused here.
  EXPECT_EQ(call(2865, 1, buf, 0x80000000u, 0, -1, &count), SVC_INVALID_ARG);
  EXPECT_EQ(call(2866, 1, buf, 0xFFFFFFFFu, 0, -1, &count), SVC_INVALID_ARG);
  EXPECT_EQ(call(2885, set), SVC_OK);
  u64 fd = 0;
  EXPECT_EQ(call(2860, QOR_SOCK_STREAM, &fd), SVC_INVALID_ARG);
  EXPECT_EQ(call(2860, kTcp4, nullptr), SVC_INVALID_ARG);
}

}  // namespace
