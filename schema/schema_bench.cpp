// Throughput of the settings marshalling on large roots: "get" + "set" +
// "free" through the registry against jansson alone parsing and dumping the
// same document, and the registry lookup of random registered ids.
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "schema/catalog.h"
#include "schema/registry.h"

namespace {

// Times settings conversion and type lookup. A benchmark argument picks a pair of type id and
// fixture from kRoots, and both document benchmarks read the same file, so their byte rates can be
// set side by side. The conversion benchmark parses the text once and then works from the parsed
// tree, while the jansson one parses and dumps the text in every round. File reading and row
// searches stay outside the timed loops.
struct Root {
  u32 id;
  const char *fixture;
};

// FacSettingsRec, DaemonSettingsAltRec, WriteLogSynchoRootRec and the
// fourth kernel-service variant.
const Root kRoots[] = {
    {545562778, "fac_settings.json"},
    {2137537305, "daemon_settings_alt.json"},
    {3345664771, "write_log_syncho_root.json"},
    {1986482515, "kernel_service4.json"},
};

// A file that cannot be opened gives an empty string, which jansson refuses to parse.
std::string fixture_text(const char *name) {
  std::ifstream in(std::string(SCHEMA_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The search begins at row 1 and returns SettingsTypeRegistryCount when no row has the id, so
// callers must compare before using the row.
std::size_t row_of(u32 id) {
  std::size_t row = 1;
  while (row < SettingsTypeRegistryCount && SettingsTypeRegistry[row].type_id != id) ++row;
  return row;
}

void BM_GetSetFree(benchmark::State &state) {
  const Root &root = kRoots[state.range(0)];
  const std::size_t row = row_of(root.id);
  const SettingsTypeEntry &e = SettingsTypeRegistry[row];
  const std::string text = fixture_text(root.fixture);
  json_t *doc = json_loads(text.c_str(), 0, nullptr);
  if (!doc || row == SettingsTypeRegistryCount) {
    state.SkipWithError("fixture or type missing");
    return;
  }
  // The registry row also indexes SchemaCatalog, so both tables must keep the same order.
  std::vector<u8> bytes(SchemaCatalog[row].size);
  for (auto _ : state) {
    // Every round starts from a zeroed record, so nothing of the round before reaches get. The
    // clearing is part of the measured time.
    std::fill(bytes.begin(), bytes.end(), 0);
    json_t *in = doc;
    json_t *out = nullptr;
    void *ctx = nullptr;
    if (e.get(&in, bytes.data(), 0) != 0 || e.set(&out, bytes.data(), 0) != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    // The document set built belongs to this round and is released here; doc serves all rounds and
    // is released after the loop.
    json_decref(out);
    e.free(&ctx, bytes.data(), 0);
  }
  state.SetLabel(SchemaCatalog[row].type_name);
  state.SetItemsProcessed(state.iterations());
  // Counts the fixture's text size per round, although the text itself is parsed only once.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  json_decref(doc);
}
// The range holds the indexes of kRoots and has to change with that table.
BENCHMARK(BM_GetSetFree)->DenseRange(0, 3);

// The reference: jansson parsing the document and writing it out again.
void BM_JanssonLoadsDumps(benchmark::State &state) {
  const Root &root = kRoots[state.range(0)];
  const std::string text = fixture_text(root.fixture);
  for (auto _ : state) {
    json_t *doc = json_loads(text.c_str(), 0, nullptr);
    char *dumped = json_dumps(doc, JSON_COMPACT);
    benchmark::DoNotOptimize(dumped);
    // json_dumps allocates the string with malloc by default and leaves it to the caller to free.
    std::free(dumped);
    json_decref(doc);
  }
  state.SetLabel(root.fixture);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JanssonLoadsDumps)->DenseRange(0, 3);

void BM_Lookup(benchmark::State &state) {
  // The fixed seed gives the same sequence of ids in every run, and drawing them up front keeps
  // the generator out of the timing.
  std::mt19937 rng(7);
  std::vector<int> ids(4096);
  for (int &id : ids) {
    // Gives rows 1 to SettingsTypeRegistryCount - 1, leaving out row 0 as row_of does.
    const std::size_t row = 1 + rng() % (SettingsTypeRegistryCount - 1);
    id = static_cast<int>(SettingsTypeRegistry[row].type_id);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division and needs a power of two as the size of ids:
    // 4096 becomes 0.
    benchmark::DoNotOptimize(SettingsTypeLookup(ids[i++ & 4095], "get"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup);

}  // namespace
