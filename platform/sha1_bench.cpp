// SHA-1 throughput on a datagram-sized and a file-chunk-sized input.
#include "platform/sha1.h"

#include <benchmark/benchmark.h>

#include <vector>

static void BM_Sha1(benchmark::State &state) {
  std::vector<u8> data(static_cast<size_t>(state.range(0)), 0x5A);
  u8 digest[SHA1_DIGEST_SIZE];
  for (auto _ : state) {
    sha1_digest(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1)->Arg(64)->Arg(64 * 1024);

