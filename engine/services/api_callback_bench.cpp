// Cost of the dispatcher: a trivial service (2036) through api_callback in
// the plain and the packed form against calling the service directly, and
// a 4 KiB StreamRead through api_callback against CStream::Read.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/services/service_test_util.h"
#include "engine/services/system_services.h"
#include "transport/streams/temp_stream.h"

namespace {

using service_test::call;
using service_test::call_packed;

void BM_LastErrorDirect(benchmark::State &state) {
  u32 code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine_service::GetLastErrorCode(&code));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LastErrorDirect);

void BM_LastErrorPlain(benchmark::State &state) {
  u32 code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(2036, &code));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LastErrorPlain);

void BM_LastErrorPacked(benchmark::State &state) {
  u32 code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(call_packed(2036, &code));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LastErrorPacked);

constexpr u64 kChunk = 4096;

// A temporary stream of 1 MiB, read 4 KiB at a time from wrapping offsets.
class ReadFixture {
 public:
  ReadFixture() : buf_(kChunk) {
    stream_.Init(nullptr, nullptr, 0x30);
    std::vector<u8> data(1 << 20, 0x5A);
    stream_.Write(0, data.data(), data.size());
  }
  CStream *stream() { return &stream_; }
  u8 *buf() { return buf_.data(); }

 private:
  CTempStream stream_;
  std::vector<u8> buf_;
};

void BM_StreamReadDirect(benchmark::State &state) {
  ReadFixture f;
  i64 offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.stream()->Read(offset, f.buf(), kChunk));
    offset = (offset + kChunk) & ((1 << 20) - 1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_StreamReadDirect);

void BM_StreamReadThroughCallback(benchmark::State &state) {
  ReadFixture f;
  i64 offset = 0;
  u64 done = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(204, f.stream(), offset, kChunk, f.buf(), &done));
    offset = (offset + kChunk) & ((1 << 20) - 1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_StreamReadThroughCallback);

}  // namespace
