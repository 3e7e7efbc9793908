// The cost of counting one scan (every scan takes the statistics mutex)
// beside a bare lock and unlock of one mutex, from 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <mutex>

#include "daemon/stats/statistics.h"

namespace {

std::mutex bare;

void BM_StatsCountResult(benchmark::State &state) {
  for (auto _ : state) stats_count_result(state.thread_index() % 2, 200, 200, 0, nullptr);
}
BENCHMARK(BM_StatsCountResult)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareMutex(benchmark::State &state) {
  for (auto _ : state) {
    bare.lock();
    bare.unlock();
  }
}
BENCHMARK(BM_BareMutex)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
