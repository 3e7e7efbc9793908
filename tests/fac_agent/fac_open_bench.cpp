// Opens per second of one cached clean file in a directory the on-access
// agent watches, against the same opens of a file nobody watches, in one
// run. The files come from fac_open_bench.py, which runs this program
// beside a running daemon with trov_fac in the root sandbox
// (FAC_BENCH_WATCHED and FAC_BENCH_UNWATCHED name them).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

void open_and_close(benchmark::State &state, const char *variable) {
  const char *path = getenv(variable);
  for (auto _ : state) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("the file does not open");
      break;
    }
    close(fd);
  }
  state.counters["opens/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OpenWatched(benchmark::State &state) { open_and_close(state, "FAC_BENCH_WATCHED"); }
void BM_OpenUnwatched(benchmark::State &state) { open_and_close(state, "FAC_BENCH_UNWATCHED"); }

BENCHMARK(BM_OpenWatched)->UseRealTime();
BENCHMARK(BM_OpenUnwatched)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  if (!getenv("FAC_BENCH_WATCHED") || !getenv("FAC_BENCH_UNWATCHED")) {
    fprintf(stderr, "fac_open_bench: run it through tests/fac_agent/fac_open_bench.py\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
