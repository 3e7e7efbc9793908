// Scan requests with passed descriptors for a generated tree of files, sent
// over 1, 4 and 8 client connections to the scanner's client side running
// in-process (listener, read path, request queue, as many scan workers, the
// scan request handler, our scanner module loaded by the real loader). In
// the same run: plain read() of the tree on as many threads (the I/O
// ceiling) and the same requests for a profile that scans nothing (the
// per-request floor). Reports files/s, MB/s and the p50/p99 round trip.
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
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dispatch/scanner_testing.h"
#include "daemon/scan/scanner_profiles.h"
#include "engine/host/engine_instance.h"
#include "modules/scanner/scanner.h"
#include "platform/install_type.h"
#include "platform/qor_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace scanner_testing;

constexpr u32 kDefaultFiles = 4000;
constexpr u32 kFilesPerDirectory = 500;
constexpr u32 kInfectedEvery = 500;
constexpr size_t kReadBlock = 128 * 1024;
constexpr u32 kOndemand = 0x2000100;
constexpr const char *kScanProfile = "bench";
constexpr const char *kFloorProfile = "unscanned";

struct Tree {
  std::string dir;
  std::vector<std::string> paths;
  std::vector<bool> infected;
  u64 bytes = 0;
};

// 1 KiB to 1 MiB, most of them small, spread on a log scale.
u64 file_size(std::mt19937_64 &random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const bool large = unit(random) < 0.05;
  const double low = large ? 16 : 10, high = large ? 20 : 16;
  return static_cast<u64>(std::exp2(low + (high - low) * unit(random)));
}

bool read_whole(const std::string &path, std::vector<char> *block) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got;
  while ((got = read(fd, block->data(), block->size())) > 0) {
  }
  close(fd);
  return got == 0;
}

std::string tree_dir;
void remove_tree() { std::filesystem::remove_all(tree_dir); }

const Tree &tree() {
  static const Tree made = [] {
    Tree t;
    char dir[] = "/tmp/trov-scan-request-XXXXXX";
    if (!mkdtemp(dir)) abort();
    t.dir = tree_dir = dir;
    atexit(remove_tree);
    const char *count_text = getenv("TROV_SCAN_REQUEST_FILES");
    const u32 count =
        count_text ? static_cast<u32>(strtoul(count_text, nullptr, 10)) : kDefaultFiles;
    u32 signatures = 0;
    const ScannerSignature *table = scanner_signatures(&signatures);
    std::mt19937_64 random(20261214);
    std::string content;
    for (u32 i = 0; i < count; ++i) {
      const std::string sub = t.dir + "/d" + std::to_string(i / kFilesPerDirectory);
      if (i % kFilesPerDirectory == 0) std::filesystem::create_directory(sub);
      const u64 size = file_size(random);
      content.resize(size);
      for (u64 at = 0; at + 8 <= size; at += 8) {
        const u64 word = random();
        memcpy(&content[at], &word, 8);
      }
      const ScannerSignature &own = table[1 + (i / kInfectedEvery) % (signatures - 1)];
      const bool infected = i % kInfectedEvery == kInfectedEvery / 2 && own.length <= size;
      if (infected) memcpy(&content[size / 2 - own.length / 2], own.bytes, own.length);
      t.paths.push_back(sub + "/f" + std::to_string(i) + ".bin");
      t.infected.push_back(infected);
      FILE *f = fopen(t.paths.back().c_str(), "wb");
      if (!f || fwrite(content.data(), 1, size, f) != size || fclose(f) != 0) abort();
      t.bytes += size;
    }
    std::vector<char> block(kReadBlock);
    for (const std::string &path : t.paths) read_whole(path, &block);
    return t;
  }();
  return made;
}

void report(benchmark::State &state, u64 files, u64 bytes, double seconds) {
  state.counters["files_per_s"] = static_cast<double>(files) / seconds;
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / seconds;
}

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
  const Tree &t = tree();
  const int threads = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::atomic<size_t> next{0};
    std::atomic<u32> failed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < threads; ++i) {
      readers.emplace_back([&] {
        std::vector<char> block(kReadBlock);
        for (size_t at; (at = next.fetch_add(1)) < t.paths.size();)
          if (!read_whole(t.paths[at], &block)) failed++;
      });
    }
    for (std::thread &reader : readers) reader.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) state.SkipWithError("a file of the tree could not be read");
  }
  const u64 passes = static_cast<u64>(state.iterations());
  report(state, t.paths.size() * passes, t.bytes * passes, seconds);
  read_rates()[threads] = static_cast<double>(t.paths.size() * passes) / seconds;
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

// Each connection sends its share of the tree, one request at a time.
void run_requests(benchmark::State &state, const char *profile, bool scanned) {
  const Tree &t = tree();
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
          const Reply reply = read_reply(clients[c]);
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
  const double files = static_cast<double>(t.paths.size() * passes);
  report(state, t.paths.size() * passes, t.bytes * passes, seconds);
  std::vector<double> all;
  for (const auto &one : latencies) all.insert(all.end(), one.begin(), one.end());
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
  }
  if (!scanned) floor_rates()[connections] = files / seconds;
  const auto ceiling = read_rates().find(connections);
  if (ceiling != read_rates().end())
    state.counters["of_read_files"] = files / seconds / ceiling->second;
  const auto floor = floor_rates().find(connections);
  if (scanned && floor != floor_rates().end())
    state.counters["of_floor_files"] = files / seconds / floor->second;
}

void BM_RequestFloor(benchmark::State &state) { run_requests(state, kFloorProfile, false); }
BENCHMARK(BM_RequestFloor)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ScanRequests(benchmark::State &state) { run_requests(state, kScanProfile, true); }
BENCHMARK(BM_ScanRequests)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
