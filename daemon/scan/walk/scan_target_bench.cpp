// engine_scan_target over a generated tree with our scanner module loaded
// by the real loader, beside plain read() of the same files on one thread
// (the walk scans on its caller's thread): the I/O ceiling, page cache warm
// for both. Then the walk alone, with a scan hook that does nothing, over a
// tree of 100 000 entries: entries per second and heap allocations per
// entry.
//
// The scanned tree (TROV_WALK_TREE_FILES files, 20 000 by default, 1 KiB
// to 1 MiB, 500 to a directory) is written once into a temporary directory
// removed at exit; every 1000th file carries one of our signatures, and a
// pass that does not scan every file once or find exactly those is an
// error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "daemon/scan/bench_tree.h"
#include "daemon/scan/walk/directory_walk.h"
#include "daemon/scan/walk/scan_target.h"
#include "engine/host/engine_instance.h"

// Counts every allocation of the process through the C allocator (which
// operator new uses too); left out under the sanitizers, which own the
// allocator there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WALK_BENCH_NO_ALLOCATION_COUNT
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WALK_BENCH_NO_ALLOCATION_COUNT
#endif

namespace {
std::atomic<u64> allocations{0};
#ifdef WALK_BENCH_NO_ALLOCATION_COUNT
constexpr bool kCountsAllocations = false;
#else
constexpr bool kCountsAllocations = true;
#endif
}  // namespace

#ifndef WALK_BENCH_NO_ALLOCATION_COUNT
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);

void *malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void *realloc(void *ptr, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(ptr, size);
}
}
#endif

namespace {

// About 640 MB: 95 in 100 files up to 64 KiB, the rest up to 1 MiB.
constexpr bench_tree::Params kTree{"/tmp/trov-walk-tree-XXXXXX", "TROV_WALK_TREE_FILES", 20000,
                                   1000, 0.05, 16, 20};

const bench_tree::Tree &tree() { return bench_tree::tree(kTree); }

EngineScanner *scanner() {
  static EngineScanner *made = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("MODMAPDIR", SCAN_TEST_MODMAPDIR, 1);
    EngineInitParams *params = engine_init_params_create();
    snprintf(params->dirs[0], sizeof params->dirs[0], "%s", SCAN_TEST_PRODUCT_MODULES);
    _t_zorvs_scanner_ *instance = engine_instance_create_default(params, kEngineBitScanner);
    engine_init_params_free(params);
    if (!instance || engine_reload_modules(instance) != 0) return;
    made = engine_scanner_create(instance);
  });
  return made;
}

double &read_rate() {
  static double rate = 0;
  return rate;
}

void BM_PlainRead(benchmark::State &state) {
  read_rate() = bench_tree::read_pass(state, tree(), 1).mb_per_s;
}
BENCHMARK(BM_PlainRead)->Iterations(3)->Unit(benchmark::kMillisecond);

struct PassCounts {
  u64 files = 0;
  u64 infected = 0;
};

void BM_ScanTarget(benchmark::State &state) {
  const bench_tree::Tree &t = tree();
  if (!scanner()) {
    state.SkipWithError("the engine could not be started over the build's modules");
    return;
  }
  EngineScanParams *params = engine_scan_params_new();
  ScanTargetOptions options{};
  options.flags = kScanTargetRecurse;
  options.notify = [](i32 code, const char *, void *user) {
    if (code == kScanTargetScanFile) static_cast<PassCounts *>(user)->files++;
  };
  options.check = [](EngineDetectionList *list, void *user, u32, u32) {
    static_cast<PassCounts *>(user)->infected += detection_list_count(list) > 0;
    return 0;
  };
  double seconds = 0;
  for (auto _ : state) {
    PassCounts counts;
    options.user = &counts;
    EngineScanResult *result = nullptr;
    EngineDetectionList *list = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int rc = engine_scan_target(t.dir.c_str(), &options, scanner(), params, &result, &list);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    free(result);
    detection_list_free(list);
    if (rc != 0 || counts.files != t.paths.size() || counts.infected != t.infected_count) {
      state.SkipWithError("the pass did not scan every file once with the expected detections");
      break;
    }
  }
  free(params);
  const u64 passes = static_cast<u64>(state.iterations());
  const bench_tree::Rates rates =
      bench_tree::report(state, t.paths.size() * passes, t.bytes * passes, seconds);
  if (read_rate() > 0) state.counters["of_plain_read"] = rates.mb_per_s / read_rate();
}
BENCHMARK(BM_ScanTarget)->Iterations(3)->Unit(benchmark::kMillisecond);

// 500 directories of 199 empty files each: 100 000 entries.
constexpr u32 kWalkDirectories = 500;
constexpr u32 kWalkFilesPerDirectory = 199;

struct WalkTree {
  std::string dir;
  WalkTree() {
    char name[] = "/tmp/trov-walk-entries-XXXXXX";
    if (!mkdtemp(name)) abort();
    dir = name;
    for (u32 d = 0; d < kWalkDirectories; d++) {
      const std::string sub = dir + "/d" + std::to_string(d);
      std::filesystem::create_directory(sub);
      for (u32 f = 0; f < kWalkFilesPerDirectory; f++) {
        const int fd = open((sub + "/f" + std::to_string(f)).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) abort();
        close(fd);
      }
    }
  }
  ~WalkTree() { std::filesystem::remove_all(dir); }
};

void BM_WalkOnly(benchmark::State &state) {
  static const WalkTree made;
  u64 entries = 0;
  u64 allocated = 0;
  double seconds = 0;
  for (auto _ : state) {
    u64 seen = 0;
    DirectoryWalk walk{};
    walk.path = made.dir.c_str();
    walk.flags = kDirectoryWalkRecurse;
    walk.context = &seen;
    walk.enter = [](DirectoryWalk *w, const char *) { ++*static_cast<u64 *>(w->context); };
    walk.scan = [](DirectoryWalk *w, const char *, const char *, bool streams) {
      if (!streams) ++*static_cast<u64 *>(w->context);
      return !streams;
    };
    const u64 before = allocations.load();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = DirectoryWalkRun(&walk);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    allocated += allocations.load() - before;
    // Every file and every directory but the start.
    if (!ok || seen - 1 != kWalkDirectories * (kWalkFilesPerDirectory + 1)) {
      state.SkipWithError("the walk did not reach every entry once");
      break;
    }
    entries += seen - 1;
  }
  state.counters["entries_per_s"] = static_cast<double>(entries) / seconds;
  if (kCountsAllocations && entries) {
    state.counters["allocations_per_entry"] =
        static_cast<double>(allocated) / static_cast<double>(entries);
  }
}
BENCHMARK(BM_WalkOnly)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
