// Encrypt throughput of the session ciphers on 64 KiB buffers.
#include <benchmark/benchmark.h>

#include <vector>

#include "daemon/remote/aes256.h"
#include "daemon/remote/blowfish.h"

namespace {

// Measures how fast each cipher enciphers 64 KiB in place, with the key set before the timed loop
// so key setup stays out of the figure.
template <class Cipher>
void BM_Encrypt64K(benchmark::State &state) {
  Cipher cipher;
  cipher.SetKey("benchmark password");
  std::vector<u8> buffer(64 * 1024, 0x5A);
  for (auto _ : state) {
    // Each pass enciphers the output of the pass before, as the buffer is never refilled.
    cipher.Encrypt(buffer.data(), static_cast<u32>(buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}

BENCHMARK_TEMPLATE(BM_Encrypt64K, Aes256);
BENCHMARK_TEMPLATE(BM_Encrypt64K, Blowfish);

}  // namespace
