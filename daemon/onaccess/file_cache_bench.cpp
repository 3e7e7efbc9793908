// A verdict cache lookup plus store of one cached clean file against the
// fstat of that file, with one and with eight threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/onaccess/file_cache.h"

namespace {

// Measures one cached file: the fixture stores its value once, and the two benchmarks then time a
// lookup plus store, or a bare fstat, on the same descriptor.
struct Fixture {
  Fixture() {
    char path[] = "/tmp/file_cache_bench.XXXXXX";
    fd = mkstemp(path);
    if (fd < 0 || write(fd, "clean", 5) != 5) abort();
    // The open descriptor keeps the file usable for fstat after its name is gone.
    unlink(path);
    // Identity mode, since exact mode would not keep a file created within the current second.
    cache = file_cache_create(8192, FileCacheMode::kIdentity);
    struct stat st;
    if (fstat(fd, &st) != 0) abort();
    file_cache_store(cache, file_cache_lookup(cache, &st, 1), 1);
  }
  int fd;
  FileCache *cache;
};

Fixture &fixture() {
  // Initialised once, even when eight threads arrive together.
  static Fixture f;
  return f;
}

void BM_FileCacheLookupStore(benchmark::State &state) {
  Fixture &f = fixture();
  struct stat st;
  if (fstat(f.fd, &st) != 0) abort();
  for (auto _ : state) {
    const FileCacheResult seen = file_cache_lookup(f.cache, &st, 1);
    // Stores the value just found, so it takes the lock and finds the entry but changes nothing.
    file_cache_store(f.cache, seen, seen.value);
    benchmark::DoNotOptimize(seen.value);
  }
}
BENCHMARK(BM_FileCacheLookupStore)->Threads(1)->Threads(8)->UseRealTime();

void BM_Fstat(benchmark::State &state) {
  Fixture &f = fixture();
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(fstat(f.fd, &st));
}
BENCHMARK(BM_Fstat)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
