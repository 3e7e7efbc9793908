// Scan requests with passed descriptors for a generated tree of files, sent
// over 1, 4 and 8 client connections to the scanner's client side running
// in-process (listener, read path, request queue, as many scan workers, the
// scan request handler, our scanner module loaded by the real loader). In
// the same run: plain read() of the tree on as many threads (the I/O
// ceiling) and the same requests for a profile that scans nothing (the
// per-request floor). Reports files/s, MB/s, the p50/p99 round trip and
// the CPU time and context switches per request.
//
// The tree (TROV_SCAN_REQUEST_FILES files, 4000 by default, 1 KiB to
// 1 MiB) is written once into a temporary directory removed at exit; a
// pass whose verdicts differ from the tree's (every 500th file carries one
// of our signatures) is reported as an error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dispatch/bench_usage.h"
#include "daemon/dispatch/scanner_testing.h"
#include "daemon/scan/bench_tree.h"
#include "daemon/scan/scanner_profiles.h"
#include "engine/host/engine_instance.h"
#include "platform/install_type.h"
#include "platform/qor_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace scanner_testing;

constexpr u32 kOndemand = 0x2000100;
constexpr const char *kScanProfile = "bench";
constexpr const char *kFloorProfile = "unscanned";

// 95 in 100 files up to 64 KiB, the rest up to 1 MiB.
constexpr bench_tree::Params kTree{"/tmp/trov-scan-request-XXXXXX", "TROV_SCAN_REQUEST_FILES",
                                   4000, 500, 0.05, 16, 20};

const bench_tree::Tree &tree() { return bench_tree::tree(kTree); }

// files/s of the plain read() pass and of the floor, by thread count.
std::map<int, double> &read_rates() {
  static std::map<int, double> rates;
  return rates;
}
std::map<int, double> &floor_rates() {
  static std::map<int, double> rates;
  return rates;
}

void BM_PlainRead(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  read_rates()[threads] = bench_tree::read_pass(state, tree(), threads).files_per_s;
}
BENCHMARK(BM_PlainRead)->Arg(1)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);

// The engine over the build's module directory and the settings: scanning
// on, one profile that scans and one that does not. false when the build
// wrote no signed loader image.
bool set_up_engine() {
  settings_snapshot_once();
  setenv("MODMAPDIR", SCAN_REQUEST_MODMAPDIR, 1);
  const std::string modules = SCAN_REQUEST_PRODUCT_MODULES;
  if (access((modules + "zm000_64.dat").c_str(), R_OK) != 0) return false;
  EngineInitParams *params = engine_init_params_create();
  snprintf(params->dirs[0], sizeof params->dirs[0], "%s", modules.c_str());
  _t_zorvs_scanner_ *instance = engine_instance_create_default(params, kEngineBitScanner);
  engine_init_params_free(params);
  if (!instance || engine_reload_modules(instance) != 0) abort();

  static install_type record = *itype_record_by_type(ITYPE_TROV);
  zorvs_itype = &record;
  const std::string doc = std::string(R"({
    "daemon": {"settings": {"global_scanner": {"enabled": 1},
        "syslog": {"cls": 7, "facility": 5, "log_format_summ": "name=\"%name%\" virus=\"%virus%\"",
                   "log_format_part": "name=\"%name%\""}}},
    "scan": {"ondemand": {"profile": [
        {"name": ")") + kScanProfile + R"(", "settings": {"action_av": {"action": 0}}},
        {"name": ")" + kFloorProfile + R"(", "settings": {"action_av": {"action": 1}}}]}}})";
  cecfg_snapshot_teardown();
  fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
  rpc_daemon_create("TROV", nullptr, nullptr);
  ug_zorvs_scanner = instance;
  cecfg_snapshot_build();
  rpc_api_destroy();
  return true;
}

// A request of the on-demand client naming profile, without path: the
// descriptor that rides along names the file.
std::string scan_message(const char *profile) {
  std::vector<u32> words(23, 0);
  words[1] = 4 | IPC_MSG_FD_FLAG;
  words[2] = 1;
  words[3] = kOndemand;
  words[4] = 92;
  return frame(words, std::string(profile) + '\0');
}

// The reply as a client with a receive buffer reads it: one blocking read
// takes a whole reply unless the stream splits it.
Reply receive_reply(int fd) {
  Reply reply;
  char chunk[4096];
  u32 size = 0;
  while (reply.bytes.size() < 4 || reply.bytes.size() < size) {
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return Reply{};
    reply.bytes.append(chunk, static_cast<size_t>(got));
    if (reply.bytes.size() >= 4) memcpy(&size, reply.bytes.data(), 4);
  }
  return reply;
}

// Each connection sends its share of the tree, one request at a time.
void run_requests(benchmark::State &state, const char *profile, bool scanned) {
  const bench_tree::Tree &t = tree();
  static const bool ready = set_up_engine();
  if (!ready) {
    state.SkipWithError("the build wrote no signed loader image");
    return;
  }
  const int connections = static_cast<int>(state.range(0));
  Scanner scanner(static_cast<u32>(connections), 0, 0);
  // Like the scanner's own log: no debug lines, nothing kept in memory.
  log_zorvs_s.class_mask = 7;
  log_zorvs_s.record_callback = nullptr;
  std::vector<int> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(scanner.Connect());
  const std::string message = scan_message(profile);
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  double seconds = 0;
  std::atomic<u32> wrong{0};
  const bench_usage::Usage usage;
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int c = 0; c < connections; ++c) {
      senders.emplace_back([&, c] {
        for (size_t at; (at = next.fetch_add(1)) < t.paths.size();) {
          const int fd = open(t.paths[at].c_str(), O_RDONLY | O_CLOEXEC);
          const auto sent = Clock::now();
          if (fd < 0 || qor_socket_send_fd(clients[c], message.data(), message.size(), 0, fd) !=
                            static_cast<ssize_t>(message.size()))
            abort();
          close(fd);
          const Reply reply = receive_reply(clients[c]);
          latencies[c].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
          const u32 expected = !scanned ? 100 : t.infected[at] ? 300 : 200;
          if (reply.Word(1) != 4 || reply.Word(7) != expected) wrong++;
        }
      });
    }
    for (std::thread &sender : senders) sender.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (wrong) state.SkipWithError("a reply did not give the file's verdict");
  const u64 passes = static_cast<u64>(state.iterations());
  usage.Report(state, static_cast<double>(t.paths.size() * passes));
  const double files_per_s =
      bench_tree::report(state, t.paths.size() * passes, t.bytes * passes, seconds).files_per_s;
  std::vector<double> all;
  for (const auto &one : latencies) all.insert(all.end(), one.begin(), one.end());
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
  }
  if (!scanned) floor_rates()[connections] = files_per_s;
  const auto ceiling = read_rates().find(connections);
  if (ceiling != read_rates().end())
    state.counters["of_read_files"] = files_per_s / ceiling->second;
  const auto floor = floor_rates().find(connections);
  if (scanned && floor != floor_rates().end())
    state.counters["of_floor_files"] = files_per_s / floor->second;
}

void BM_RequestFloor(benchmark::State &state) { run_requests(state, kFloorProfile, false); }
BENCHMARK(BM_RequestFloor)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ScanRequests(benchmark::State &state) { run_requests(state, kScanProfile, true); }
BENCHMARK(BM_ScanRequests)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
