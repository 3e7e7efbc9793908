// Punycode decoding of one label whose every point goes in front of those
// decoded before it (the order that costs most when points are shifted in),
// from 1 000 to 300 000 points: the time per point should stay flat.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "daemon/protect/web/punycode.h"

namespace {

constexpr u32 kBase = 36, kTmin = 1, kTmax = 26;

char digit_char(u32 d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); }

// The label of the points 0x4E00 + count - 1 down to 0x4E00. Encoding the
// general way takes time in the square of the count, so the deltas are
// written out: the first reaches 0x4E00 from 0x80, the t-th (from 2) is
// one step up at t places, minus the one just passed: t - 1.
std::string each_point_in_front(u32 count) {
  std::string text;
  u32 bias = 72;
  for (u32 t = 1; t <= count; ++t) {
    const u32 delta = t == 1 ? 0x4E00 - 0x80 : t - 1;
    u32 q = delta;
    for (u32 k = kBase;; k += kBase) {
      const u32 threshold = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
      if (q < threshold) break;
      text += digit_char(threshold + (q - threshold) % (kBase - threshold));
      q = (q - threshold) / (kBase - threshold);
    }
    text += digit_char(q);
    bias = punycode_adapt(delta, t, t == 1);
  }
  return text;
}

void BM_DecodeEachPointInFront(benchmark::State &state) {
  const u32 count = static_cast<u32>(state.range(0));
  const std::string label = each_point_in_front(count);
  std::vector<u32> points(count);
  for (auto _ : state) {
    u32 length = count;
    if (punycode_decode(static_cast<u32>(label.size()), label.data(), &length, points.data(),
                        nullptr) != PUNYCODE_SUCCESS ||
        length != count || points[0] != 0x4E00 + count - 1) {
      state.SkipWithError("the label did not decode to its points");
      break;
    }
    benchmark::DoNotOptimize(points.data());
  }
  state.SetComplexityN(count);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_DecodeEachPointInFront)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
