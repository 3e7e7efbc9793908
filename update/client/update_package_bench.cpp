// Check-only reading of a 64 MiB signed update package: throughput and peak
// memory, each also as a ratio to sha256sum over the same file measured in
// the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "update/client/package_testutil.h"
#include "update/client/update_package.h"

namespace {

// Times five check-only reads of one signed package, then sets their speed and peak memory against
// three sha256sum runs over the same file. The package is built once, on first use, and the
// benchmark skips itself when it could not be made. The order of measuring matters: this process's
// peak is read before and after the timed loop, because the figure only ever rises.
constexpr size_t kPayloadBytes = size_t{64} << 20;

// dir comes before path because path's initializer calls it. Each early return in the constructor
// leaves made false, which the benchmark reports as a skip.
struct Package {
  update_test::TempDir dir;
  std::string path = dir.file("bench.zup");
  bool made = false;
  Package() {
    if (!update_test::unsigned_reason().empty()) return;
    // Written in pieces, so the setup does not raise the peak measured.
    const std::string payload = dir.file("payload");
    FILE *out = fopen(payload.c_str(), "wb");
    if (!out) return;
    // The fixed seed gives the same payload in every run. One piece is 8192 words of 8 bytes, 64
    // KiB, so the loop makes 1024 pieces.
    std::mt19937_64 random(42);
    std::uint64_t words[8192];
    for (size_t done = 0; done < kPayloadBytes; done += sizeof words) {
      for (std::uint64_t &word : words) word = random();
      fwrite(words, sizeof words, 1, out);
    }
    // fclose flushes what stdio still holds, so a full disk may show up only here.
    if (fclose(out) != 0) return;
    made = update_test::make_package_of_file(path, payload, update_test::Signing::kUpdate);
  }
};

Package &package() {
  static Package p;
  return p;
}

// ru_maxrss is a high-water mark, in KiB on Linux; memory freed later does not lower it.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Wall seconds and peak resident KiB of one sha256sum over path.
bool run_sha256sum(const std::string &path, double *seconds, long *peak_kib) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    // Sends the digest to /dev/null so that it does not mix with the benchmark's own output.
    if (null_fd >= 0) dup2(null_fd, 1);
    execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char *>(nullptr));
    // Reached only when exec failed. _exit avoids running the parent's exit handlers and flushing
    // its copied stdio buffers, and 127 makes the parent return false.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *peak_kib = usage.ru_maxrss;
  return true;
}

void BM_CheckOnlySignedPackage(benchmark::State &state) {
  Package &p = package();
  if (!p.made) {
    state.SkipWithError(update_test::unsigned_reason().empty() ? "updpack failed"
                                                               : UPD_TEST_UNSIGNED_REASON);
    return;
  }
  const long rss_before = peak_rss_kib();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = update_package_unpack(p.path.c_str(), UPDATE_PACKAGE_CHECK_ONLY, nullptr, 0, 0);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError("the package did not verify");
      return;
    }
  }
  // Five iterations give 5 * 67108864 = 335544320 bytes. Only payload bytes count, here and in the
  // sha256sum figure, so the two speeds share one basis.
  const double bytes = static_cast<double>(kPayloadBytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  const long peak_kib = peak_rss_kib();

  double sha_seconds = 0;
  long sha_peak_kib = 0;
  const int sha_runs = 3;
  for (int i = 0; i < sha_runs; ++i) {
    double s = 0;
    long kib = 0;
    if (!run_sha256sum(p.path, &s, &kib)) {
      state.SkipWithError("sha256sum did not run");
      return;
    }
    // Times add up over the runs, while the peak is the largest of them.
    sha_seconds += s;
    if (kib > sha_peak_kib) sha_peak_kib = kib;
  }
  const double mb_per_s = bytes / seconds / 1e6;
  const double sha_mb_per_s = static_cast<double>(kPayloadBytes) * sha_runs / sha_seconds / 1e6;
  state.counters["MB_per_s"] = mb_per_s;
  state.counters["sha256sum_MB_per_s"] = sha_mb_per_s;
  state.counters["speed_vs_sha256sum"] = mb_per_s / sha_mb_per_s;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_kib - rss_before) / 1024;
  state.counters["sha256sum_peak_rss_MiB"] = static_cast<double>(sha_peak_kib) / 1024;
  state.counters["memory_vs_sha256sum"] =
      static_cast<double>(peak_kib) / static_cast<double>(sha_peak_kib);
}
BENCHMARK(BM_CheckOnlySignedPackage)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
