// One path update of a settings tree with 1,000 on-demand profiles against
// rebuilding the whole tree from its JSON, with the heap allocations of each.
#include <benchmark/benchmark.h>

#include <string>

#include "daemon/settings/bench_allocations.h"
#include "daemon/settings/cecfg_catalogue.h"

namespace {

// Compares the cost of changing one value by copying a path with that of building the full tree
// again. Both benchmarks start from the same document with 1,000 profiles, replace the root on
// each pass and report heap allocations per iteration where these are counted.
json_t *large_document() {
  json_t *profiles = json_array();
  for (int i = 0; i < 1000; ++i) {
    // The arguments must follow the format exactly. json_pack copies the strings, so the temporary
    // name may die after this statement.
    json_t *p = json_pack("{s:s, s:{s:{s:i, s:i}, s:{s:i, s:[s, s]}, s:i, s:i}}", "name",
                          ("profile" + std::to_string(i)).c_str(), "settings", "action_av",
                          "action", 1, "infected", 2, "ts_targets", "obj_files", 1, "ext", "exe",
                          "dll", "av_scan_heur", 1, "log_all", 0);
    json_array_append_new(profiles, p);
  }
  // The "o" format takes over the reference to profiles, so releasing the document releases the
  // array as well.
  return json_pack("{s:{s:{s:{s:i, s:i}}}, s:{s:{s:o}}}", "daemon", "settings", "syslog", "cls", 1,
                   "facility", 3, "scan", "ondemand", "profile", profiles);
}

void report_allocations(benchmark::State &state, u64 before) {
  if (allocations_counted())
    state.counters["allocs_per_op"] = benchmark::Counter(
        static_cast<double>(bench_allocations.load() - before) / state.iterations());
}

void BM_UpdateOnePath(benchmark::State &state) {
  json_t *doc = large_document();
  CeConfiguration *root = CeConfiguration::NewFromJson(doc);
  json_t *value = json_integer(2);
  // Read after the setup, so building the document and the first tree is not counted.
  const u64 before = bench_allocations.load();
  for (auto _ : state) {
    CeConfiguration *next = CeConfiguration::NewCopy(root);
    auto *daemon = static_cast<RefCeCfg *>(next->DetachMember("daemon"));
    auto *settings = static_cast<RefCeCfg *>(daemon->DetachMember("settings"));
    auto *syslog = static_cast<RefCeCfg *>(settings->DetachMember("syslog"));
    syslog->SetMemberFromJson("cls", value);
    // Releasing the previous root is part of the measured work and keeps the number of live trees
    // constant.
    root->Unref();
    root = next;
  }
  report_allocations(state, before);
  root->Unref();
  json_decref(value);
  json_decref(doc);
}
BENCHMARK(BM_UpdateOnePath);

void BM_RebuildWholeTree(benchmark::State &state) {
  json_t *doc = large_document();
  CeConfiguration *root = CeConfiguration::NewFromJson(doc);
  const u64 before = bench_allocations.load();
  for (auto _ : state) {
    // Each pass builds all 1,000 profiles anew and shares nothing with the old tree.
    CeConfiguration *next = CeConfiguration::NewFromJson(doc);
    root->Unref();
    root = next;
  }
  report_allocations(state, before);
  root->Unref();
  json_decref(doc);
}
BENCHMARK(BM_RebuildWholeTree);

}  // namespace
