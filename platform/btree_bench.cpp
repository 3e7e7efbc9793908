// Red-black tree insertion and lookup of 100 000 keys.
#include "platform/btree.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Times building a tree of 100000 ids and looking the ids up again, with each id stored as the
// data pointer itself and ordered by cmp_id. Both benchmarks use the same shuffled key sequence,
// and no release function is given because the ids own no memory.
constexpr size_t kKeys = 100000;

std::vector<uintptr_t> shuffled_keys() {
  std::vector<uintptr_t> keys(kKeys);
  // The modulus keeps keys below 0xFFFFFFFF, within the 32 bits that cmp_id compares.
  for (size_t i = 0; i < kKeys; ++i) keys[i] = i * 2654435761u % 0xFFFFFFFFu;
  // The fixed seed repeats the same order on each run.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  return keys;
}

void *as_data(uintptr_t key) { return reinterpret_cast<void *>(key); }

}  // namespace

static void BM_BtreeInsert(benchmark::State &state) {
  const std::vector<uintptr_t> keys = shuffled_keys();
  for (auto _ : state) {
    btree *tree = BtreeNew(nullptr, cmp_id, nullptr);
    for (uintptr_t key : keys) BtreeInsert(tree, as_data(key), 0);
    benchmark::DoNotOptimize(BtreeCount(tree));
    // Keeps freeing the tree out of the measured time.
    state.PauseTiming();
    BtreeFree(tree);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_BtreeInsert)->Unit(benchmark::kMillisecond);

static void BM_BtreeFind(benchmark::State &state) {
  const std::vector<uintptr_t> keys = shuffled_keys();
  btree *tree = BtreeNew(nullptr, cmp_id, nullptr);
  for (uintptr_t key : keys) BtreeInsert(tree, as_data(key), 0);
  for (auto _ : state) {
    for (uintptr_t key : keys) benchmark::DoNotOptimize(BtreeFind(tree, as_data(key), nullptr));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
  BtreeFree(tree);
}
BENCHMARK(BM_BtreeFind)->Unit(benchmark::kMillisecond);

