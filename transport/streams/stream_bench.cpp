// Throughput of the temporary stream (write, then read back, beyond its
// memory part) and of the byte scramblers, the temporary stream at 64 MiB
// and at 1 GiB.
#include <benchmark/benchmark.h>

#include <vector>

#include "transport/streams/scramble.h"
#include "transport/streams/temp_stream.h"

namespace {

constexpr size_t kPiece = 65536;
// Being i64, it makes the sizes below 64-bit products: 1024 * kMiB is 1073741824.
constexpr i64 kMiB = 1 << 20;

// The stream is created and destroyed inside the timed loop, so opening and releasing it count
// towards the result.
void BM_TempStreamWriteThenRead(benchmark::State &state) {
  const i64 total = state.range(0);
  std::vector<u8> piece(kPiece, 0x5A);
  for (auto _ : state) {
    CTempStream s;
    if (s.Init(nullptr, nullptr, STREAM_MODE_READ | STREAM_MODE_WRITE) != STREAM_OK) {
      state.SkipWithError("cannot open a temporary stream");
      break;
    }
    // Totals must be multiples of kPiece, or the last write would overshoot: 64 MiB is exactly
    // 1024 pieces. Write results go unchecked here because a shortfall shows up in the total read
    // back.
    for (i64 at = 0; at < total; at += kPiece) s.Write(-1, piece.data(), kPiece);
    s.Seek(0, 0);
    i64 got = 0, n;
    while ((n = s.Read(-1, piece.data(), kPiece)) > 0) got += n;
    if (got != total) state.SkipWithError("short read");
  }
  // Each byte is written and read but counted once, so the figure is the rate of the whole round
  // trip.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}
BENCHMARK(BM_TempStreamWriteThenRead)
    ->Arg(64 * kMiB)
    ->Arg(1024 * kMiB)
    ->Unit(benchmark::kMillisecond);

void BM_ScrambleBuffer(benchmark::State &state) {
  std::vector<u8> buf(static_cast<size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    // Works in place, so from the second iteration on the input is the previous output.
    ScrambleBuffer(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScrambleBuffer)->Arg(64)->Arg(kPiece);

void BM_UnscrambleBuffer(benchmark::State &state) {
  std::vector<u8> buf(static_cast<size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    UnscrambleBuffer(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UnscrambleBuffer)->Arg(kPiece);

void BM_XorScrambleBuffer(benchmark::State &state) {
  std::vector<u8> buf(static_cast<size_t>(state.range(0)), 0x33);
  // The position advances by the buffer size, as for consecutive pieces of one stream: with 64
  // bytes it goes from 12345 to 12409.
  u64 position = 12345;
  for (auto _ : state) {
    XorScrambleBuffer(buf.data(), position, buf.size());
    position += buf.size();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_XorScrambleBuffer)->Arg(64)->Arg(kPiece);

}  // namespace
