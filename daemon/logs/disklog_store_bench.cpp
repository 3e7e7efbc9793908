// Disk-log store speed: appends of 200-byte payloads, buffered and
// direct; an index rebuild over a million records; compaction throughput.
#include <benchmark/benchmark.h>

#include <string>

#include "daemon/logs/disklog_store.h"
#include "daemon/logs/disklog_testutil.h"

namespace {

using namespace disklog_test;

// Each iteration adds one 236-byte record, 36 of header and 200 of payload, to a file that keeps
// growing for the whole run. In the buffered case 64 KiB has room for 277 such records.
void append_200(benchmark::State &state, u32 flags) {
  TempDir dir;
  Store s = open_store(dir / "log.dat", DISKLOG_OPEN_WRITE | flags);
  if (!s) return state.SkipWithError("open failed");
  const std::string payload(200, 'a');
  for (auto _ : state) {
    if (disklog_store_append_simple(s.get(), 0x10001, payload.data(), 200) < 0)
      return state.SkipWithError("append failed");
  }
  // The timer has stopped when the loop ends, so writing the buffer's remainder here is not
  // measured.
  disklog_store_flush(s.get(), true);
  state.SetItemsProcessed(state.iterations());
}

void BM_AppendDirect(benchmark::State &state) { append_200(state, 0); }
void BM_AppendBuffered(benchmark::State &state) { append_200(state, DISKLOG_OPEN_BUFFERED); }
BENCHMARK(BM_AppendDirect);
BENCHMARK(BM_AppendBuffered);

// A store of count records with payload bytes each; every deleted_every-th
// record deleted (0: none).
void build(const std::string &path, u32 count, u32 payload, u32 deleted_every) {
  Store s = open_store(path, DISKLOG_OPEN_WRITE | DISKLOG_OPEN_BUFFERED);
  const std::string bytes(payload, 'r');
  for (u32 i = 0; i < count; ++i) {
    u64 offset = 0;
    disklog_store_append(s.get(), 0x10001, bytes.data(), payload, 0, 0, &offset, DISKLOG_NEXT_VALUE);
    // The loop index serves as the record id, which holds only because path names a fresh store
    // whose ids start at 0. With deleted_every 2 the records 0, 2, 4 and so on are marked, half of
    // an even count.
    if (deleted_every && i % deleted_every == 0) disklog_store_mark_deleted(s.get(), i, offset);
  }
}

void BM_IndexRebuild1M(benchmark::State &state) {
  TempDir dir;
  const std::string path = dir / "log.dat";
  build(path, 1000000, 16, 0);
  for (auto _ : state) {
    // A new store in each iteration starts without an index, so the count call below has to build
    // it. Opening and closing are part of the measured time.
    Store s = open_store(path, DISKLOG_OPEN_INDEXED);
    if (!s || disklog_store_index_count(s.get()) != 1000000)
      return state.SkipWithError("index incomplete");
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_IndexRebuild1M)->Unit(benchmark::kMillisecond);

// 100 000 records of 200 bytes, half of them deleted.
void BM_Compact(benchmark::State &state) {
  TempDir dir;
  const std::string path = dir / "log.dat";
  build(path, 100000, 200, 2);
  const std::string original = read_file(path);
  for (auto _ : state) {
    state.PauseTiming();
    // Compaction replaces the file's contents, so the saved bytes are put back, untimed, before
    // each run. Without this, later iterations would find no deleted records.
    write_file(path, original, 0600);
    Store s = open_store(path, DISKLOG_OPEN_WRITE);
    state.ResumeTiming();
    if (!s || disklog_store_compact(s.get()) != 0) return state.SkipWithError("compaction failed");
  }
  // Throughput is counted on the input: 56 + 100000 * 236 = 23600056 bytes per iteration, deleted
  // records included.
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(original.size()));
}
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond);

}  // namespace
