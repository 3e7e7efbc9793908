// Ping round trips through the scanner's client side (socket, read path,
// queue, worker, reply) with 1 and 16 connections, beside a minimal
// Unix-socket echo server as the ceiling. Reports round trips per second,
// the p50/p99 latency of one round trip and the CPU time and context
// switches per round trip.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "daemon/dispatch/bench_usage.h"
#include "daemon/dispatch/scanner_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace scanner_testing;

// Echoes whatever each client writes, on one thread with poll.
class EchoServer {
 public:
  explicit EchoServer(int connections) {
    for (int i = 0; i < connections; ++i) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
      clients_.push_back(pair[0]);
      served_.push_back(pair[1]);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    for (int fd : clients_) close(fd);
    thread_.join();
    for (int fd : served_) close(fd);
  }
  const std::vector<int> &Clients() const { return clients_; }

 private:
  void Serve() {
    std::vector<pollfd> fds;
    for (int fd : served_) fds.push_back({fd, POLLIN, 0});
    char area[4096];
    size_t open = fds.size();
    while (open > 0) {
      if (poll(fds.data(), fds.size(), -1) < 0) return;
      for (pollfd &p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = read(p.fd, area, sizeof area);
        if (n <= 0) {
          p.fd = -1;
          --open;
          continue;
        }
        if (!write_all(p.fd, std::string(area, static_cast<size_t>(n)))) abort();
      }
    }
  }

  std::vector<int> clients_;
  std::vector<int> served_;
  std::thread thread_;
};

// One round: a ping on every connection, then every reply.
void run_rounds(benchmark::State &state, const std::vector<int> &clients) {
  const std::string ping = frame({0, 1, 7, kCliId, 0, 0});
  std::vector<double> latencies;
  std::vector<Clock::time_point> sent(clients.size());
  const bench_usage::Usage usage;
  for (auto _ : state) {
    for (size_t i = 0; i < clients.size(); ++i) {
      sent[i] = Clock::now();
      if (!write_all(clients[i], ping)) abort();
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      char reply[24];
      if (!read_exact(clients[i], reply, sizeof reply)) abort();
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[i]).count());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
  usage.Report(state, static_cast<double>(latencies.size()));
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

void BM_ScannerPing(benchmark::State &state) {
  Scanner scanner(2, 0, 2);
  std::vector<int> clients;
  for (int64_t i = 0; i < state.range(0); ++i) clients.push_back(scanner.Connect());
  run_rounds(state, clients);
}
BENCHMARK(BM_ScannerPing)->Arg(1)->Arg(16)->UseRealTime();

void BM_EchoPing(benchmark::State &state) {
  EchoServer echo(static_cast<int>(state.range(0)));
  run_rounds(state, echo.Clients());
}
BENCHMARK(BM_EchoPing)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
