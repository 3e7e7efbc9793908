// HMAC of a datagram and the handling of signed datagrams by a server whose
// store holds 1 000 000 items; replies go to a loopback socket. Outside the
// sanitizer builds every malloc is counted, so the drain's zero allocations
// per request show as a counter.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/sha1.h"
#include "scache/hmac_sha1.h"
#include "scache/logging.h"
#include "scache/udp_server.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TROV_BENCH_SANITIZED 1
#endif
#endif

std::atomic<u64> mallocs{0};

#ifndef TROV_BENCH_SANITIZED
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
extern "C" void *malloc(size_t size) {
  ++mallocs;
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
  ++mallocs;
  return __libc_calloc(count, size);
}
extern "C" void *realloc(void *p, size_t size) {
  ++mallocs;
  return __libc_realloc(p, size);
}
#endif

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

// Bursts of 64 signed searches sent to the server's socket from a client on
// loopback, read and answered by one Drain: the receive path per request.
// Successive bursts ask for different stored keys, as clients do, so the
// store's lookups meet a cold cache.
void BM_DrainSignedSearches(benchmark::State &state) {
  Setup &s = Shared();
  const int client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof server;
  getsockname(s.server.Socket(), reinterpret_cast<sockaddr *>(&server), &length);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(client, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) abort();
  constexpr int kBurst = ScanCache::UdpServer::kBatchSize;
  constexpr size_t kBursts = 1024;
  std::vector<std::array<u8, 42>> requests(kBursts * kBurst);
  for (size_t i = 0; i < requests.size(); ++i) {
    requests[i] = {};
    DigestKey(static_cast<u64>(i) * 61 % kItems, requests[i].data() + 2);
    Sign(requests[i].data(), 42);
  }
  size_t burst = 0;
  u8 reply[64];
  u64 handled = 0;
  const u64 before = mallocs;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBurst; ++i) send(client, requests[burst * kBurst + i].data(), 42, 0);
    if (++burst == kBursts) burst = 0;
    state.ResumeTiming();
    handled += static_cast<u64>(s.server.Drain(kBurst));
    state.PauseTiming();
    while (recv(client, reply, sizeof reply, MSG_DONTWAIT) > 0) {
    }
    state.ResumeTiming();
  }
  state.counters["allocs_per_request"] =
      handled ? static_cast<double>(mallocs - before) / static_cast<double>(handled) : 0;
  state.counters["requests_per_drain"] =
      static_cast<double>(handled) / static_cast<double>(state.iterations());
  close(client);
}
BENCHMARK(BM_DrainSignedSearches);

}  // namespace
