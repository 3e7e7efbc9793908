// Store operations on a full store of 1 000 000 items, the memory the store
// takes per item, and the C++ allocations made per operation.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <memory>
#include <random>
#include <vector>

#include "platform/sha1.h"
#include "scache/cache.h"

std::atomic<u64> allocations{0};

// Kept out of line: once inlined, the compiler sees malloc and free paired
// with new and delete and warns of a mismatch.
__attribute__((noinline)) void *operator new(size_t size) {
  ++allocations;
  if (void *p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void *p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { free(p); }

namespace {

using ScanCache::Cache;
using ScanCache::kKeySize;

constexpr u32 kItems = 1000000;

struct Key {
  u8 bytes[kKeySize];
};

Key DigestKey(u64 n) {
  Key key;
  sha1_digest(&n, sizeof n, key.bytes);
  return key;
}

size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// One full store shared by the benchmarks, with its keys in random order.
struct FullStore {
  FullStore() {
    keys.reserve(kItems);
    for (u32 i = 0; i < kItems; ++i) keys.push_back(DigestKey(i));
    const size_t before = HeapInUse();
    cache = std::make_unique<Cache>(kItems);
    for (u32 i = 0; i < kItems; ++i) cache->Insert(keys[i].bytes, 1000 + i % 7, 0x1F, 0);
    bytes_per_item = static_cast<double>(HeapInUse() - before) / kItems;
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
  }
  std::vector<Key> keys;
  std::unique_ptr<Cache> cache;
  double bytes_per_item;
};

// Allocations since before, per iteration of the loop.
double PerOp(const benchmark::State &state, u64 before) {
  return static_cast<double>(allocations - before) / static_cast<double>(state.iterations());
}

FullStore &Store() {
  static FullStore store;
  return store;
}

void BM_SearchHit(benchmark::State &state) {
  FullStore &s = Store();
  size_t i = 0;
  const u64 before = allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.cache->Search(s.keys[i].bytes));
    if (++i == s.keys.size()) i = 0;
  }
  state.counters["allocs_per_op"] = PerOp(state, before);
  state.counters["bytes_per_item"] = s.bytes_per_item;
}
BENCHMARK(BM_SearchHit);

// Searches of stored keys 64 at a time, as the server handles a batch of
// datagrams; with argument 1 the batch's lookups are prefetched first.
void BM_SearchHitBatch(benchmark::State &state) {
  FullStore &s = Store();
  constexpr size_t kBatch = 64;
  const bool prefetch = state.range(0) != 0;
  size_t i = 0;
  for (auto _ : state) {
    const u8 *keys[kBatch];
    for (size_t k = 0; k < kBatch; ++k) keys[k] = s.keys[i + k].bytes;
    if (prefetch) s.cache->Prefetch(keys, kBatch);
    for (const u8 *key : keys) benchmark::DoNotOptimize(s.cache->Search(key));
    i += kBatch;
    if (i + kBatch > s.keys.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_SearchHitBatch)->ArgName("prefetch")->Arg(0)->Arg(1);

void BM_SearchMiss(benchmark::State &state) {
  FullStore &s = Store();
  u64 n = 1u << 30;
  for (auto _ : state) {
    Key key = DigestKey(n++);
    benchmark::DoNotOptimize(s.cache->Search(key.bytes));
  }
}
BENCHMARK(BM_SearchMiss);

void BM_InsertPresent(benchmark::State &state) {
  FullStore &s = Store();
  size_t i = 0;
  const u64 before = allocations;
  for (auto _ : state) {
    s.cache->Insert(s.keys[i].bytes, 1006, 0x01, 0);
    if (++i == s.keys.size()) i = 0;
  }
  state.counters["allocs_per_op"] = PerOp(state, before);
}
BENCHMARK(BM_InsertPresent);

// Every insert is a new key in a full store, so every one evicts.
void BM_InsertNewWithEviction(benchmark::State &state) {
  FullStore &s = Store();
  std::vector<Key> fresh;
  for (u64 n = 0; n < 65536; ++n) fresh.push_back(DigestKey((u64{1} << 40) + n));
  u32 round = 0;
  size_t i = 0;
  const u64 before = allocations;
  for (auto _ : state) {
    Key key = fresh[i];
    key.bytes[19] ^= static_cast<u8>(round);
    key.bytes[18] ^= static_cast<u8>(round >> 8);
    s.cache->Insert(key.bytes, 2000 + round, 0, 0);
    if (++i == fresh.size()) {
      i = 0;
      ++round;
    }
  }
  state.counters["allocs_per_op"] = PerOp(state, before);
  state.counters["data_count"] = s.cache->data_count();
}
BENCHMARK(BM_InsertNewWithEviction);

}  // namespace
