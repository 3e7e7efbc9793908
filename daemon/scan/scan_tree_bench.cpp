// Side by side over one generated tree, for 1, 4 and 8 threads in turn:
// plain read() of every file on N threads (the I/O ceiling), then the scan
// path (the request queue, N scan workers, ScanInternal, our scanner module
// loaded by the real loader) with the module's signatures, then the same
// path with the module reading every byte and matching nothing (the
// daemon's own cost apart from the signature search). Each scan pass
// follows a read pass of its own on as many threads, so that the two run
// under the same load of the (shared) machine; a scan reports MB/s, files/s
// and the median over its passes of its ratio to the read pass before it,
// with the page cache warm for all.
//
// The tree (TROV_SCAN_TREE_FILES files, 20 000 by default, 1 KiB to 4 MiB,
// about 1.3 GB) is written once into a temporary directory removed at exit;
// every 1000th file carries one of our signatures, and a pass that does not
// find exactly those (none with the search off), or fails to scan a file,
// is reported as an error.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/scan/bench_tree.h"
#include "daemon/scan/scan_internal.h"
#include "daemon/scan/scan_workers.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/scan/settings_snapshot.h"
#include "engine/host/engine_instance.h"
#include "ipc/config_rpc.h"
#include "ipc/run_loop.h"
#include "platform/install_type.h"

namespace {

constexpr const char *kProfile = "bench";

// About 1.3 GB by default: 98 in 100 files up to 256 KiB, the rest up to
// 4 MiB.
constexpr bench_tree::Params kTree{"/tmp/trov-scan-tree-XXXXXX", "TROV_SCAN_TREE_FILES", 20000,
                                   1000, 0.02, 18, 22};

const bench_tree::Tree &tree() { return bench_tree::tree(kTree); }

void BM_PlainRead(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  bench_tree::read_pass(state, tree(), threads);
}

// --- the scan path ---

// One pass: what the workers have done so far. The counts are atomics, as
// the read pass's file index is, so that the bench's own bookkeeping adds
// no lock to each scan; only the last file's worker takes the mutex, to
// wake the waiting bench.
struct Pass {
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<u32> done{0};
  std::atomic<u32> infected{0};
  std::atomic<u32> failed{0};
};
Pass *current_pass = nullptr;

// Whether the scans ask the module to read without its signature search.
bool search_off = false;

// The worker's handling of one request: its settings, its profile, the scan.
void scan_one(int source_list, DaemonReq *request, ScanWorker *worker, ConfigSnapshot *snapshot) {
  ScanRequest r;
  const bool decoded = scan_request_decode(request->Message(), &r);
  i32 status = -1;
  if (decoded) {
    const ScannerProfile *profile = select_scanner_profile(
        snapshot->GetMachineConfig(r.machine_uuid), r.sender_id, r.client_subtype, r.name, 0);
    ScanRequestContext ctx{};
    ctx.client_id = r.sender_id;
    ctx.user = "bench";
    ctx.object_kind = scan_object_kind(r.flags, r.path, r.display_name, false);
    ctx.message = request->Message();
    ctx.path = r.path;
    ctx.display_name = r.display_name;
    ctx.list_index = source_list;
    ctx.machine_uuid = r.machine_uuid;
    ctx.engine_params = scan_engine_params_new();
    if (search_off) BufferAppendTaggedInt(ctx.engine_params, SCANNER_ID_SEARCH_OFF, 1);
    ctx.information = BufferNew(0);
    worker->SetCurrent(static_cast<i32>(r.pid), r.display_name);
    status = ScanInternal(profile ? scanner_profile_scanner(profile) : nullptr, &ctx, r.metadata,
                          nullptr, nullptr, nullptr, 0);
    worker->SetCurrent(-1, nullptr);
    free(ctx.scan_result);
    detection_list_free(ctx.detections);
    BufferFree(ctx.engine_params);
    BufferFree(ctx.information);
  }
  Pass *pass = current_pass;
  if (status == AV_STATUS_INFECTED) pass->infected++;
  if (status != AV_STATUS_INFECTED && status != AV_STATUS_CLEAN) pass->failed++;
  if (++pass->done == tree().paths.size()) {
    std::lock_guard<std::mutex> hold(pass->mutex);
    pass->finished.notify_one();
  }
}

// A gui client's request by path with the bench profile's name: the
// 92-byte header, then the name and the path (also the display name).
std::vector<u8> scan_message(const std::string &path) {
  std::vector<u32> words(23, 0);
  const u32 name_at = 92, path_at = name_at + static_cast<u32>(strlen(kProfile)) + 1;
  words[0] = path_at + static_cast<u32>(path.size()) + 1;
  words[1] = 4;
  words[3] = CLIENT_ID_GUI;
  words[4] = name_at;
  words[7] = words[8] = path_at;
  std::vector<u8> out(words[0], 0);
  memcpy(out.data(), words.data(), 92);
  memcpy(&out[name_at], kProfile, strlen(kProfile));
  memcpy(&out[path_at], path.data(), path.size());
  return out;
}

// The engine over the build's module directory, the settings of one
// on-demand profile, and the request queue the workers take from. false
// when the build wrote no signed loader image.
bool set_up_scanner() {
  setenv("MODMAPDIR", SCAN_TEST_MODMAPDIR, 1);
  const std::string modules = SCAN_TEST_PRODUCT_MODULES;
  if (access((modules + "zm000_64.dat").c_str(), R_OK) != 0) return false;
  EngineInitParams *params = engine_init_params_create();
  snprintf(params->dirs[0], sizeof params->dirs[0], "%s", modules.c_str());
  _t_zorvs_scanner_ *instance = engine_instance_create_default(params, kEngineBitScanner);
  engine_init_params_free(params);
  if (!instance || engine_reload_modules(instance) != 0) abort();

  zorvs_itype = itype_record_by_type(ITYPE_TROV);
  const std::string doc = R"({"scan": {"ondemand": {"profile": [{"name": ")" +
                          std::string(kProfile) + R"(", "settings": {"av_scan_heur": 1}}]}}})";
  fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
  rpc_daemon_create("TROV", nullptr, nullptr);
  ug_zorvs_scanner = instance;
  cecfg_snapshot_build();

  run_loop_get(0);
  const std::string name =
      std::string(1, '\0') + "trov-scan-tree-bench-" + std::to_string(getpid());
  const int fd = sock_listen_unix(name.c_str(), 0666);
  if (fd < 0) abort();
  crqueue = new CRQueue(
      new ELoopSocket(fd, 0), 192, 0x100000, [](CRQueue *, long fd) { close(fd); },
      [](CRQueue *, LoopSocket *) {}, nullptr, 2);
  return true;
}

// Arguments: workers, then 1 for the module's search off.
void BM_ScanTree(benchmark::State &state) {
  const bench_tree::Tree &t = tree();
  static const bool ready = set_up_scanner();
  if (!ready) {
    state.SkipWithError("the build wrote no signed loader image");
    return;
  }
  std::vector<std::vector<u8>> messages;
  for (const std::string &path : t.paths) messages.push_back(scan_message(path));
  const int workers = static_cast<int>(state.range(0));
  search_off = state.range(1) != 0;
  const u32 expected = search_off ? 0 : t.infected_count;
  double seconds = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const double read_seconds = bench_tree::read_once(t, workers);
    if (read_seconds < 0) {
      state.SkipWithError("a file of the tree could not be read");
      break;
    }
    Pass pass;
    current_pass = &pass;
    ScanThreadManager manager;
    scan_workers_init(&manager);
    manager.dispatch = scan_one;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < workers; ++i) scan_worker_new(&manager, SCAN_LIST_ANY)->Start();
    for (const std::vector<u8> &message : messages) {
      crqueue->Enqueue(new DaemonReq(nullptr, message.data(), static_cast<u32>(message.size()),
                                     nullptr, nullptr, 0, 0, 0),
                       SCAN_LIST_NORMAL, false);
    }
    {
      std::unique_lock<std::mutex> hold(pass.mutex);
      pass.finished.wait(hold, [&] { return pass.done == t.paths.size(); });
    }
    const double scan_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += scan_seconds;
    ratios.push_back(read_seconds / scan_seconds);
    scan_workers_stop(&manager, SCAN_LIST_ANY, workers);
    scan_workers_destroy(&manager);
    if (pass.infected != expected || pass.failed != 0) {
      state.SkipWithError(search_off ? "the pass without search reported a detection"
                                     : "the pass did not find exactly the tree's signatures");
    }
  }
  const u64 passes = static_cast<u64>(state.iterations());
  bench_tree::report(state, t.paths.size() * passes, t.bytes * passes, seconds);
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    state.counters["of_read_ceiling"] = ratios[ratios.size() / 2];
  }
  state.counters["infected"] = expected;
}

const bool registered = [] {
  for (int threads : {1, 4, 8}) {
    benchmark::RegisterBenchmark("BM_PlainRead", BM_PlainRead)
        ->Arg(threads)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ScanTree", BM_ScanTree)
        ->ArgNames({"workers", "search_off"})
        ->Args({threads, 0})
        ->Args({threads, 1})
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
