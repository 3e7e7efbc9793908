// SHA-256 and SHA-512 throughput, beside libcrypto in the same process and
// `openssl speed -evp` run once from here; the openssl benchmarks report
// ours / openssl as the counter "ratio".
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "transport/crypto/bench_util.h"
#include "transport/crypto/sha256.h"
#include "transport/crypto/sha512.h"

namespace {

// Measures hashing throughput in two ways. The in-process loops hash a constant buffer and let the
// benchmark library turn the byte count into a rate. BM_OpensslSpeed runs the external tool, then
// times our digest through our_rate, and publishes both rates and their quotient as counters. The
// comparisons with openssl use kChunk on both sides, so the rates refer to equal message lengths.
constexpr size_t kChunk = 16384;

std::vector<u8> data(size_t n) { return std::vector<u8>(n, 0x5A); }

void BM_Sha256(benchmark::State &state) {
  std::vector<u8> in = data(static_cast<size_t>(state.range(0)));
  u8 out[32];
  for (auto _ : state) {
    sha256(in.data(), in.size(), out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The 64-byte case shows the cost of padding: the message fills one block and the padding needs a
// second, so two compressions serve 64 bytes. At 16384 bytes it is 257 for 256 blocks of data.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(kChunk);

void BM_Sha512(benchmark::State &state) {
  std::vector<u8> in = data(static_cast<size_t>(state.range(0)));
  u8 out[64];
  for (auto _ : state) {
    sha512(in.data(), in.size(), out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Here 64 bytes and their padding fit one 128-byte block, so the small case costs a single
// compression.
BENCHMARK(BM_Sha512)->Arg(64)->Arg(kChunk);

void BM_LibcryptoEvp(benchmark::State &state, const EVP_MD *(*md)()) {
  std::vector<u8> in = data(static_cast<size_t>(state.range(0)));
  u8 out[EVP_MAX_MD_SIZE];
  unsigned n;
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), out, &n, md(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_CAPTURE(BM_LibcryptoEvp, sha256, EVP_sha256)->Arg(kChunk);
BENCHMARK_CAPTURE(BM_LibcryptoEvp, sha512, EVP_sha512)->Arg(kChunk);

// Our bytes per second on 16 KiB chunks over about half a second.
double our_rate(int (*digest)(const void *, size_t, void *, size_t)) {
  std::vector<u8> in = data(kChunk);
  // Sized for the longer digest, so that either function can be passed in.
  u8 out[64];
  auto start = std::chrono::steady_clock::now();
  size_t bytes = 0;
  double elapsed = 0;
  while (elapsed < 0.5) {
    // The clock is read once per batch of 64 * 16384 = 1048576 bytes, which keeps its cost out of
    // the rate.
    for (int i = 0; i < 64; ++i) digest(in.data(), in.size(), out, sizeof(out));
    benchmark::DoNotOptimize(out);
    bytes += 64 * kChunk;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return static_cast<double>(bytes) / elapsed;
}

// Runs `openssl speed -evp <name>` on 16 KiB blocks and reports both rates.
void BM_OpensslSpeed(benchmark::State &state, const char *name,
                     int (*digest)(const void *, size_t, void *, size_t)) {
  double theirs = -1, ours = 0;
  for (auto _ : state) {
    std::string report = crypto_bench::capture(
        {"openssl", "speed", "-evp", name, "-bytes", std::to_string(kChunk), "-seconds", "1"});
    theirs = crypto_bench::field_of_line(report, name, 0) * 1000;  // reported in kB/s
    ours = our_rate(digest);
  }
  // Without a positive figure the ratio below would be meaningless or divide by zero.
  if (theirs <= 0) {
    state.SkipWithError("openssl speed gave no figure");
    return;
  }
  state.counters["ours_MBps"] = ours / 1e6;
  state.counters["openssl_MBps"] = theirs / 1e6;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK_CAPTURE(BM_OpensslSpeed, sha256, "sha256", sha256)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_OpensslSpeed, sha512, "sha512", sha512)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
