// A deep dotted-path lookup against the same walk written with jansson's own
// object lookups, with the heap allocations each one makes.
#include <benchmark/benchmark.h>

#include <iterator>
#include <string>

#include "daemon/settings/bench_allocations.h"
#include "daemon/settings/json_path.h"

namespace {

// Both benchmarks build the same eight-level document, note the allocation counter, walk to the
// leaf in the timed loop and pass the counter to report_allocations before releasing the document.
// kPath has to stay the entries of kKeys joined by dots, or the two loops would no longer reach
// the same value.
const char *kKeys[] = {"plugins",        "sva",         "vm_defaults", "daemon", "settings",
                       "global_scanner", "application", "unwanted"};
const char *kPath = "plugins.sva.vm_defaults.daemon.settings.global_scanner.application.unwanted";

// Built from the inside out: the last key wraps the integer 1, and each new object takes over the
// reference to the level below. The caller therefore owns just the outermost object, and one
// json_decref releases the whole tree.
json_t *deep_document() {
  json_t *leaf = json_integer(1);
  for (int i = static_cast<int>(std::size(kKeys)) - 1; i >= 0; --i) {
    json_t *obj = json_object();
    // Neighbours at every level, so each lookup searches a real table.
    for (int n = 0; n < 8; ++n)
      json_object_set_new(obj, ("other" + std::to_string(n)).c_str(), json_integer(n));
    json_object_set_new(obj, kKeys[i], leaf);
    leaf = obj;
  }
  return leaf;
}

void report_allocations(benchmark::State &state, u64 before) {
  if (allocations_counted())
    state.counters["allocs_per_lookup"] = benchmark::Counter(
        static_cast<double>(bench_allocations.load() - before) / state.iterations());
}

void BM_JsonPathGet(benchmark::State &state) {
  json_t *doc = deep_document();
  // Read after the document is built, so that its own allocations stay out of the difference.
  const u64 before = bench_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(json_path_get(doc, kPath));
  report_allocations(state, before);
  json_decref(doc);
}
BENCHMARK(BM_JsonPathGet);

void BM_JanssonObjectGetChain(benchmark::State &state) {
  json_t *doc = deep_document();
  const u64 before = bench_allocations.load();
  for (auto _ : state) {
    json_t *v = doc;
    for (const char *key : kKeys) v = json_object_get(v, key);
    benchmark::DoNotOptimize(v);
  }
  report_allocations(state, before);
  json_decref(doc);
}
BENCHMARK(BM_JanssonObjectGetChain);

}  // namespace
