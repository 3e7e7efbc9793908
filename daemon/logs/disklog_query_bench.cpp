// Queries of a threat log of 1 000 000 undelivered records into 1 MiB
// buffers until everything is delivered, through our scanner and
// translation modules, against a plain walk of the same store with
// disklog_store_read_next in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/logs/disklog_query.h"
#include "daemon/logs/disklog_testutil.h"
#include "daemon/logs/scanlog_testutil.h"
#include "engine/host/engine_instance.h"
#include "engine/translate/translator.h"

namespace {

constexpr u32 kRecords = 1000000;
constexpr u32 kBufferSize = 1u << 20;

// The instance is made on the first call and shared from then on. A failure is kept as null too,
// so later calls do not try again.
_t_zorvs_scanner_ *engine() {
  static _t_zorvs_scanner_ *instance = [] {
    setenv("MODMAPDIR", DISKLOGS_BENCH_MODMAPDIR, 1);
    EngineInitParams *params = engine_init_params_create();
    snprintf(params->dirs[0], sizeof params->dirs[0], "%s", DISKLOGS_BENCH_PRODUCT_MODULES);
    _t_zorvs_scanner_ *made =
        engine_instance_create_default(params, kEngineBitScanner | kEngineBitTranslator);
    engine_init_params_free(params);
    if (!made || engine_reload_modules(made) != 0) return static_cast<_t_zorvs_scanner_ *>(nullptr);
    // Attached only once the modules have loaded; a failed load returns before this.
    translator_module_attach(made);
    return made;
  }();
  return instance;
}

// The threat log, written once; each run works on a fresh copy.
const std::string &threat_log() {
  static disklog_test::TempDir *dir = new disklog_test::TempDir();
  static const std::string path = [] {
    const std::string made = dir->path() + "/threatlog.dat";
    disklog_test::Store store = disklog_test::open_store(made, DISKLOG_OPEN_WRITE);
    const std::string body = scanlog_test::threat_record(1, "/srv/file", "1042", "Test.File");
    // The flag asks append for the value instead of the id. All records share one body, so each
    // costs the query the same conversion.
    for (u32 i = 0; i < kRecords; i++)
      disklog_store_append(store.get(), 0x10001, body.data(), static_cast<u32>(body.size()), 0,
                           DISKLOG_APPEND_RETURN_VALUE, nullptr, DISKLOG_NEXT_VALUE);
    return made;
  }();
  return path;
}

std::string fresh_copy() {
  const std::string copy = threat_log() + ".run";
  // The name is the same for each run, so the copy left by the last one, with its records marked
  // delivered, has to be overwritten.
  std::filesystem::copy_file(threat_log(), copy,
                             std::filesystem::copy_options::overwrite_existing);
  return copy;
}

void BM_QueryUntilDelivered(benchmark::State &state) {
  _t_zorvs_scanner_ *scanner = engine();
  if (!scanner) return state.SkipWithError("no signed loader image");
  std::vector<u8> buffer(kBufferSize);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = fresh_copy();
    disklog_test::Store store = disklog_test::open_store(path, DISKLOG_OPEN_WRITE);
    state.ResumeTiming();
    u32 used = 0;
    // Each query walks from the first record again and skips what is already delivered. A full
    // buffer only means another round; the loop ends when a query writes nothing.
    do {
      auto *first = reinterpret_cast<disklog_query_entry *>(buffer.data());
      *first = {16, 16, 0, 0};
      // The query moves this pointer along the chain, so each round starts again at the front of
      // the buffer. The space passed leaves out the 16 bytes of the first entry's header.
      disklog_query_entry *current = first;
      const int rc = disklog_query(path.c_str(), store.get(), 1, &current, kBufferSize - 16,
                                   &used, scanner);
      if (rc != 0 && rc != DISKLOG_QUERY_FULL) return state.SkipWithError("query failed");
      // The next query opens its own view of the path, so the delivery marks must be in the file
      // by then.
      disklog_store_flush(store.get(), true);
    } while (used != 0);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_QueryUntilDelivered)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PlainWalk(benchmark::State &state) {
  std::vector<u8> body(4096);
  for (auto _ : state) {
    disklog_test::Store store = disklog_test::open_store(threat_log(), 0);
    u32 count = 0;
    for (;;) {
      // Set to the full room each time, since the call replaces it with the length of the record
      // read.
      u32 kind = 0, value = 0, size = static_cast<u32>(body.size());
      u8 deleted = 0;
      if (disklog_store_read_next(store.get(), &kind, body.data(), &size, nullptr, &value,
                                  &deleted) != 0)
        break;
      count++;
    }
    // The loop stops at any nonzero result, so only the count tells a complete walk from one cut
    // short by an error.
    if (count != kRecords) return state.SkipWithError("walk fell short");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
