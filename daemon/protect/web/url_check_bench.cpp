// URL checks through the scanner's client side (socket, read path, queue,
// worker, the check with our scanner module's evaluation and URL lists,
// reply) with 1 and 16 connections, beside ping round trips through the
// same client side as the dispatcher's ceiling. Reports checks (or pings)
// per second and the p50/p99 latency of one round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "daemon/core/client_kinds.h"
#include "daemon/dispatch/scanner_testing.h"
#include "daemon/protect/web/url_check_testutil.h"
#include "ipc/ipc_catalogue.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace scanner_testing;

constexpr u32 kHeaderWords = 18;

// A kind-2 check of a URL on no list, which the engine lets pass: the whole
// decision runs (evaluation, black, white and exclusion lists).
std::string url_check() {
  std::vector<u32> words(kHeaderWords, 0);
  words[1] = IPC_MSG_URLCHECK;
  words[2] = 7;
  words[3] = CLIENT_ID_PROXY;
  words[6] = 2;
  std::string tail;
  auto add = [&](const std::string &bytes) {
    const u32 at = static_cast<u32>(4 * kHeaderWords + tail.size());
    tail += bytes;
    return at;
  };
  words[11] = add(std::string("http://www.plain.test/articles/2024/page.html?id=7") + '\0');
  std::string address(30, '\0');
  address[0] = 6;
  words[14] = add(address);
  words[15] = add(std::string("0") + '\0');
  words[16] = add(std::string("0") + '\0');
  return frame(words, tail);
}

// One round: a request on every connection, then every reply.
void run_rounds(benchmark::State &state, const std::vector<int> &clients,
                const std::string &request, size_t reply_size) {
  std::vector<double> latencies;
  std::vector<Clock::time_point> sent(clients.size());
  std::string reply(reply_size, '\0');
  for (auto _ : state) {
    for (size_t i = 0; i < clients.size(); ++i) {
      sent[i] = Clock::now();
      if (!write_all(clients[i], request)) abort();
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!read_exact(clients[i], &reply[0], reply.size())) abort();
      const auto took = std::chrono::duration<double, std::micro>(Clock::now() - sent[i]);
      latencies.push_back(took.count());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

void BM_ScannerPing(benchmark::State &state) {
  Scanner scanner(2, 0, 2);
  std::vector<int> clients;
  for (int64_t i = 0; i < state.range(0); ++i)
    clients.push_back(identified_client(scanner, 0, CLIENT_ID_PROXY));
  run_rounds(state, clients, frame({0, 1, 7, CLIENT_ID_PROXY, 0, 0}), 24);
}
BENCHMARK(BM_ScannerPing)->Arg(1)->Arg(16)->UseRealTime();

void BM_UrlCheck(benchmark::State &state) {
  Scanner scanner(2, 0, 2);
  // Once, after the first scanner made the settings snapshot.
  static const bool started = (url_check_test::start_proxy_agent(), true);
  (void)started;
  std::vector<int> clients;
  for (int64_t i = 0; i < state.range(0); ++i)
    clients.push_back(identified_client(scanner, 0, CLIENT_ID_PROXY));
  run_rounds(state, clients, url_check(), 36 + 28);
}
BENCHMARK(BM_UrlCheck)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
