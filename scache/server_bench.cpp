// HMAC of a datagram and the handling of signed datagrams by a server whose
// store holds 1 000 000 items; replies go to a loopback socket.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/sha1.h"
#include "scache/hmac_sha1.h"
#include "scache/logging.h"
#include "scache/udp_server.h"

namespace {

constexpr u32 kItems = 1000000;
const u8 kKey[] = {'b', 0, 'e', 0, 'n', 0, 'c', 0, 'h', 0};

void DigestKey(u64 n, u8 *out) { sha1_digest(&n, sizeof n, out); }

void Sign(u8 *datagram, size_t length) {
  hmac_sha1(kKey, sizeof kKey, datagram, length - 20, datagram + length - 20, 20);
}

struct Setup {
  Setup() : server(kItems, kKey, sizeof kKey) {
    if (!server.Bind(0)) abort();
    u8 key[20];
    for (u32 i = 0; i < kItems; ++i) {
      DigestKey(i, key);
      server.store().Insert(key, 1000, 0x1F, 0);
    }
    // The replies' destination: a bound socket nobody reads; once its buffer
    // is full the kernel drops what arrives, the send still succeeds.
    sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sink, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) abort();
    socklen_t length = sizeof local;
    getsockname(sink, reinterpret_cast<sockaddr *>(&local), &length);
    sender = qor_sockaddr_create_raw(&local, sizeof local);
  }
  ScanCache::Server server;
  int sink;
  _qor_sockaddr_t_ *sender;
};

Setup &Shared() {
  static Setup setup;
  return setup;
}

void BM_HmacOf42ByteDatagram(benchmark::State &state) {
  u8 datagram[42] = {0, 0, 1, 2, 3};
  hmac_sha1_key key;
  hmac_sha1_init(&key, kKey, sizeof kKey);
  for (auto _ : state) {
    hmac_sha1_compute(&key, datagram, 22, datagram + 22, 20);
    benchmark::DoNotOptimize(datagram);
  }
}
BENCHMARK(BM_HmacOf42ByteDatagram);

void BM_HmacOneShotOf42ByteDatagram(benchmark::State &state) {
  u8 datagram[42] = {0, 0, 1, 2, 3};
  for (auto _ : state) {
    Sign(datagram, sizeof datagram);
    benchmark::DoNotOptimize(datagram);
  }
}
BENCHMARK(BM_HmacOneShotOf42ByteDatagram);

// Signed searches for stored keys, answered with a sendto each.
void BM_HandleSignedSearch(benchmark::State &state) {
  Setup &s = Shared();
  constexpr size_t kRequests = 4096;
  std::vector<std::array<u8, 42>> requests(kRequests);
  for (size_t i = 0; i < kRequests; ++i) {
    requests[i] = {};
    DigestKey(i * 241, requests[i].data() + 2);
    Sign(requests[i].data(), 42);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.server.HandleDatagram(requests[i].data(), 42, s.sender));
    if (++i == kRequests) i = 0;
  }
}
BENCHMARK(BM_HandleSignedSearch);

void BM_HandleSignedInsert(benchmark::State &state) {
  Setup &s = Shared();
  constexpr size_t kRequests = 4096;
  std::vector<std::array<u8, 49>> requests(kRequests);
  for (size_t i = 0; i < kRequests; ++i) {
    requests[i] = {0, 1};
    DigestKey(i * 241, requests[i].data() + 2);
    requests[i][25] = 0xE8;
    requests[i][24] = 0x03;
    Sign(requests[i].data(), 49);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.server.HandleDatagram(requests[i].data(), 49, s.sender));
    if (++i == kRequests) i = 0;
  }
}
BENCHMARK(BM_HandleSignedInsert);

}  // namespace
