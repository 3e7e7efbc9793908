// The per-request renew of an unchanged snapshot from 1 and 8 threads (with
// its heap allocations), and one settings change applied to a tree of 1,000
// on-demand profiles whose contexts carry engine scanners of the scanning
// module: a write of the whole profile list with one profile changed, and a
// write of one leaf of the start-up profile.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "daemon/config/testing/fake_engine.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/scan/settings_snapshot.h"
#include "daemon/settings/bench_allocations.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_sharing.h"
#include "engine/services/api_callback.h"
#include "ipc/config_rpc.h"
#include "modules/scanner/scanner.h"
#include "platform/install_type.h"

namespace {

constexpr int kProfiles = 1000;

// The ms_abi attribute gives the function the Microsoft x64 calling convention, so its variadic
// arguments must be read with the __builtin_ms_va_* forms; the plain va_list of a System V build
// has a different layout. The result is held in rc so that the list is ended before returning.
u32 __attribute__((ms_abi)) scanner_entry(u32 code, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  const u32 rc = module_companion_operation(code, args);
  __builtin_ms_va_end(args);
  return rc;
}

// An engine instance whose scanner kind is the scanning module's own entry.
_t_zorvs_scanner_ *scanner_instance() {
  setenv("MODMAPDIR", SCAN_TEST_MODMAPDIR, 1);
  static const u16 kDir[] = {'/', 0};
  void *kind_handle = nullptr;
  if (module_companion_open(SCANNER_KIND, 0, kDir, api_callback, &kind_handle) != 0) abort();
  EngineInitParams *params = engine_init_params_create();
  _t_zorvs_scanner_ *instance = engine_instance_create_default(params, kEngineBitScanner);
  engine_init_params_free(params);
  // Static because ctx carries its address into an instance that outlives this call.
  static EngineInterface iface{};
  iface.operation = scanner_entry;
  EngineContext ctx{};
  ctx.iface = &iface;
  // The contexts array starts at zero while kinds count from one, hence the minus one.
  if (engine_context_publish(&instance->contexts[kEngineKindScanner - 1], &ctx) != 1) abort();
  instance->loaded_kinds |= kEngineBitScanner;
  return instance;
}

// Only the middle profile, p500, takes changed_clean_mode; the others stay at 2. So
// profile_list(2) equals the list of the initial tree, and profile_list(3) differs from it in one
// setting of one profile.
std::string profile_list(int changed_clean_mode) {
  std::string list = "[";
  for (int i = 0; i < kProfiles; ++i) {
    list += std::string(i ? "," : "") + R"({"name": "p)" + std::to_string(i) +
            R"(", "settings": {"ts_limits": {"archive_max_level": 10}, "av_scan_heur": 1,
               "ts_targets": {"obj_archives": 1, "ext": ["exe", "dll"]}, "av_clean_mode": )" +
            std::to_string(i == kProfiles / 2 ? changed_clean_mode : 2) + "}}";
  }
  return list + "]";
}

void set_up_snapshot() {
  zorvs_itype = itype_record_by_type(ITYPE_TROV);
  const std::string doc = R"({"daemon": {"settings": {"global_scanner": {"application":
      {"unwanted": 1, "unsafe": 0, "suspicious": 1}}}},
      "scan": {"startup": {"profile": {"name": "@start", "settings": {"av_clean_mode": 2}}},
               "ondemand": {"profile": )" + profile_list(2) + "}}}";
  fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
  rpc_daemon_create("TROV", nullptr, nullptr);
  // Must be in place before the build below, which attaches a context to every profile of the
  // tree.
  ug_zorvs_scanner = scanner_instance();
  cecfg_snapshot_build();
}

void set_up_once() {
  static std::once_flag once;
  // Threads arriving during the set-up wait here until it has finished, so none renews before a
  // snapshot is current.
  std::call_once(once, set_up_snapshot);
}

void report_allocations(benchmark::State &state, u64 before) {
  if (allocations_counted())
    state.counters["allocs_per_op"] = benchmark::Counter(
        static_cast<double>(bench_allocations.load() - before) / state.iterations());
}

void BM_RenewUnchanged(benchmark::State &state) {
  set_up_once();
  // The first renew takes the lock and a reference, so it stays ahead of the count and the timed
  // loop; later renews return held from the pointer comparison alone.
  CeConfiguration *held = cecfg_snapshot_renew(nullptr);
  const u64 before = bench_allocations.load();
  for (auto _ : state) {
    held = cecfg_snapshot_renew(held);
    benchmark::DoNotOptimize(held);
  }
  if (state.thread_index() == 0) report_allocations(state, before);
}
BENCHMARK(BM_RenewUnchanged)->Threads(1)->Threads(8)->UseRealTime();

// Profiles of the current snapshot that got a new context since before.
int renewed_profiles(const std::map<std::string, i32> &before) {
  CeConfiguration *now = cecfg_snapshot_renew(nullptr);
  const ScanOndemandTreeScannerProfile *list = now->scan()->ondemand()->profile();
  int renewed = 0;
  for (i32 i = 0; i < list->Count(); ++i) {
    const auto it = before.find(list->At(i)->NameText());
    // Adds 1 for a name missing from before or a generation that differs, otherwise 0.
    renewed += it == before.end() || it->second != scanner_profile_generation(list->At(i));
  }
  return renewed;
}

// Keyed by name, so the comparison does not depend on a profile's place in the list.
std::map<std::string, i32> generations() {
  std::map<std::string, i32> out;
  CeConfiguration *now = cecfg_snapshot_renew(nullptr);
  const ScanOndemandTreeScannerProfile *list = now->scan()->ondemand()->profile();
  for (i32 i = 0; i < list->Count(); ++i)
    out[list->At(i)->NameText()] = scanner_profile_generation(list->At(i));
  return out;
}

void BM_ChangeOneOndemandProfile(benchmark::State &state) {
  set_up_once();
  const std::string lists[2] = {profile_list(3), profile_list(2)};
  int turn = 0;
  for (auto _ : state) fake_engine::Set("scan.ondemand.profile", lists[turn++ % 2].c_str());
  const std::map<std::string, i32> before = generations();
  // One more write, outside the timing, of the list not written last. After 3 iterations (modes 3,
  // 2, 3) turn is 3, so this writes mode 2 and again only p500 differs.
  fake_engine::Set("scan.ondemand.profile", lists[turn % 2].c_str());
  state.counters["renewed_profiles"] = renewed_profiles(before);
}
BENCHMARK(BM_ChangeOneOndemandProfile)->Unit(benchmark::kMillisecond);

// Unlike the list write, this rebuilds one leaf and copies the objects above it, while the
// on-demand list is shared; attach_contexts still walks every profile. The first value is 3
// because the tree starts with 2.
void BM_ChangeStartupLeaf(benchmark::State &state) {
  set_up_once();
  int turn = 0;
  for (auto _ : state)
    fake_engine::Set("scan.startup.profile.settings.av_clean_mode", turn++ % 2 ? "2" : "3");
}
BENCHMARK(BM_ChangeStartupLeaf)->Unit(benchmark::kMicrosecond);

}  // namespace
