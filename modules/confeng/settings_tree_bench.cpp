// Reading back the largest settings trees the check takes, as the store
// holds them (indented JSON text in memory): the time of one parse and what
// the parsed tree adds to the process (counters "resident_MiB", what the
// process holds more after the parse, and "allocated_MiB", what the
// allocator hands out for it), beside the defaults alone.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/confeng/settings_defaults.h"
#include "modules/confeng/settings_tree.h"
#include "schema/settings_bounds.h"

namespace {

enum Fill { kDefaultsOnly, kEmptyObjects, kZeros, kNamedZeros };

// The defaults with item arrays (or objects of named members) beside them
// up to the value bound, and a text that fills the byte bound.
json_t *largest_tree(Fill fill) {
  json_t *tree = settings_defaults();
  if (fill == kDefaultsOnly) return tree;
  json_t *text = json_string("");
  json_t *bulk = json_object();
  json_object_set_new(json_object_get(tree, "plugins"), "bulk", bulk);
  json_object_set_new(bulk, "t", text);
  const SettingsShape &max = kSettingsShapeMax;
  size_t values = settings_value_count(tree);
  for (size_t group = 0; values < max.values; group++) {
    json_t *items = fill == kNamedZeros ? json_object() : json_array();
    json_object_set_new(bulk, ("g" + std::to_string(group)).c_str(), items);
    values++;
    for (size_t i = 0; values < max.values && i < max.members; i++, values++) {
      if (fill == kNamedZeros)
        json_object_set_new(items, std::to_string(i).c_str(), json_integer(0));
      else
        json_array_append_new(items, fill == kEmptyObjects ? json_object() : json_integer(0));
    }
  }
  const size_t bytes = json_dumpb(tree, nullptr, 0, JSON_COMPACT);
  json_string_set(text, std::string(max.compact_bytes - bytes, 'x').c_str());
  return tree;
}

size_t resident_bytes() {
  FILE *status = fopen("/proc/self/status", "re");
  if (!status) return 0;
  char line[256];
  size_t kib = 0;
  while (fgets(line, sizeof line, status))
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtoull(line + 6, nullptr, 10);
  fclose(status);
  return kib * 1024;
}

void BM_ReadBackLargestTree(benchmark::State &state) {
  json_t *tree = largest_tree(static_cast<Fill>(state.range(0)));
  char *text = json_dumps(tree, JSON_INDENT(1));
  const size_t values = settings_value_count(tree);
  json_decref(tree);
  if (!text) {
    state.SkipWithError("out of memory");
    return;
  }
  const size_t length = strlen(text);
  double resident = 0, allocated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const size_t resident_before = resident_bytes();
    const size_t allocated_before = mallinfo2().uordblks;
    state.ResumeTiming();
    json_t *read = json_loadb(text, length, JSON_REJECT_DUPLICATES, nullptr);
    state.PauseTiming();
    if (!read) state.SkipWithError("not read back");
    resident = static_cast<double>(resident_bytes() - resident_before) / (1 << 20);
    allocated = static_cast<double>(mallinfo2().uordblks - allocated_before) / (1 << 20);
    json_decref(read);
    state.ResumeTiming();
  }
  free(text);
  state.counters["values"] = static_cast<double>(values);
  state.counters["text_MiB"] = static_cast<double>(length) / (1 << 20);
  state.counters["resident_MiB"] = resident;
  state.counters["allocated_MiB"] = allocated;
}
BENCHMARK(BM_ReadBackLargestTree)
    ->ArgName("fill")
    ->Arg(kDefaultsOnly)
    ->Arg(kEmptyObjects)
    ->Arg(kZeros)
    ->Arg(kNamedZeros)
    ->Unit(benchmark::kMillisecond);

}  // namespace
