// SHA-1 throughput on a datagram-sized and a file-chunk-sized input, and
// eight one-block compressions side by side in the lanes.
#include "platform/sha1.h"

#include <benchmark/benchmark.h>

#include <vector>

// The argument is the message length in bytes. 64 bytes fill one block and the padding takes a
// second, so that case costs two compressions per digest; 64 KiB costs 1025.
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

static void BM_Sha1Lanes(benchmark::State &state) {
  if (!sha1_lanes_supported()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  u8 blocks[SHA1_LANES][SHA1_BLOCK_SIZE] = {};
  const u8 *pointers[SHA1_LANES];
  for (size_t lane = 0; lane < SHA1_LANES; ++lane) pointers[lane] = blocks[lane];
  u32 lanes_state[5][SHA1_LANES] = {};
  for (auto _ : state) {
    // The state is updated in place, so each iteration starts from the words the previous one
    // left.
    sha1_compress_lanes(lanes_state, pointers);
    benchmark::DoNotOptimize(lanes_state);
  }
  // An item is one compressed block, so an iteration counts as eight.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SHA1_LANES));
}
BENCHMARK(BM_Sha1Lanes);
