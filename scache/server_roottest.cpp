// Two servers on loopback that share a key, and one signed search forged
// (through a raw socket) to come from an address whose answer reaches a
// server: the other server's port, or the server's own. The answer must be
// refused where it arrives, so that the exchange ends at once instead of
// going back and forth for as long as the servers run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "scache/hmac_sha1.h"
#include "scache/test_support.h"
#include "scache/udp_server.h"

namespace ScanCache {
namespace {

const u8 kKey[] = {'k', 0, 'e', 0, 'y', 0};

u16 PortOf(const Server &server) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(server.Socket(), reinterpret_cast<sockaddr *>(&local), &length);
  return ntohs(local.sin_port);
}

// A search for the all-zero digest, signed with the shared key, sent to
// 127.0.0.1:to with the source 127.0.0.1:from.
void SendForgedSearch(u16 from, u16 to) {
  struct {
    iphdr ip;
    udphdr udp;
    u8 search[42];
  } packet{};
  packet.search[0] = 0;  // version
  packet.search[1] = 0;  // search
  hmac_sha1(kKey, sizeof kKey, packet.search, 22, packet.search + 22, 20);
  packet.udp.source = htons(from);
  packet.udp.dest = htons(to);
  packet.udp.len = htons(sizeof packet.udp + sizeof packet.search);  // no checksum
  packet.ip.version = 4;
  packet.ip.ihl = sizeof packet.ip / 4;
  packet.ip.ttl = 64;
  packet.ip.protocol = IPPROTO_UDP;
  packet.ip.saddr = packet.ip.daddr = htonl(INADDR_LOOPBACK);
  packet.ip.tot_len = htons(sizeof packet);  // the kernel fills in the checksum and the id

  const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_GE(raw, 0);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(sendto(raw, &packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&destination),
                   sizeof destination),
            static_cast<ssize_t>(sizeof packet));
  close(raw);
}

// Serves both servers from this thread, with a lone read or a drained batch
// whenever datagrams wait, for at most 3 s; it stops early once neither
// server has received anything for 300 ms, the exchange having ended.
void Serve(Server &first, Server &second, bool batched) {
  Server *servers[] = {&first, &second};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    pollfd ready[] = {{first.Socket(), POLLIN, 0}, {second.Socket(), POLLIN, 0}};
    if (poll(ready, 2, 300) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(ready[i].revents & POLLIN)) continue;
      if (batched) {
        servers[i]->Drain(UdpServer::kBatchSize);
      } else {
        servers[i]->Receive(0);
      }
    }
  }
}

TEST(ForgedSearchTest, NeverStartsAnExchangeThatDoesNotEnd) {
  for (const bool batched : {false, true}) {
    for (const bool from_own_port : {false, true}) {
      SCOPED_TRACE(std::string(batched ? "batched reads, " : "lone reads, ") +
                   (from_own_port ? "forged from the server's own port"
                                  : "forged from the other server's port"));
      Server asked(16, kKey, sizeof kKey), other(16, kKey, sizeof kKey);
      ASSERT_TRUE(asked.Bind(0));
      ASSERT_TRUE(other.Bind(0));
      testing_support::CaptureLog log;
      SendForgedSearch(from_own_port ? PortOf(asked) : PortOf(other), PortOf(asked));
      Serve(asked, other, batched);
      EXPECT_LE(asked.store().search_total(), 3u);
      EXPECT_LE(other.store().search_total(), 3u);
      // Refused once, where it arrived: the forged search itself when it
      // names the server's own address, else the answer to it.
      EXPECT_EQ(asked.message_error() + other.message_error(), 1u);
    }
  }
}

}  // namespace
}  // namespace ScanCache
