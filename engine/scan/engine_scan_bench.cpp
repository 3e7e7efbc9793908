// engine_scan_object on clean file streams through our scanner module, from
// 1, 4 and 8 threads sharing one engine scanner, beside the ceiling: the
// same files read through the same stream services without the engine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/host/engine_instance.h"
#include "engine/scan/engine_scan.h"
#include "engine/scan/path_stream.h"
#include "engine/services/api_callback.h"
#include "engine/services/stream_services.h"
#include "modules/scanner/scanner.h"

namespace {

// Times whole object scans against plain reads of the same files. The first benchmark thread to
// reach the setup builds one process-wide fixture: an engine instance, its scanner and two
// generated files; later callers get the same pointer. The scan loop needs the scanner and skips
// with an error when there is none, while the read loop uses just the files. Both loops open and
// destroy a stream in every iteration, so that cost is in both figures.
struct Setup {
  _t_zorvs_scanner_ *instance = nullptr;
  EngineScanner *scanner = nullptr;
  std::string dir;
  std::string files[2];  // 4 KiB, 1 MiB
};

Setup *setup() {
  static Setup s;
  static std::once_flag once;
  // Benchmark threads enter together, so call_once makes the others wait until the files are on
  // disk. An early return also counts as done and is not retried.
  std::call_once(once, [] {
    setenv("MODMAPDIR", SCAN_BENCH_MODMAPDIR, 1);
    EngineInitParams *params = engine_init_params_create();
    snprintf(params->dirs[0], sizeof params->dirs[0], "%s", SCAN_BENCH_PRODUCT_MODULES);
    s.instance = engine_instance_create_default(params, kEngineBitScanner);
    engine_init_params_free(params);
    if (!s.instance || engine_reload_modules(s.instance) != 0) return;
    s.scanner = engine_scanner_create(s.instance);
    char tmpl[] = "/tmp/engine_scan_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    s.dir = tmpl;
    const size_t sizes[2] = {4096, 1 << 20};
    for (int i = 0; i < 2; i++) {
      s.files[i] = s.dir + "/clean" + std::to_string(i);
      std::string bytes(sizes[i], '\0');
      // 131 is odd, so each run of 256 bytes holds every byte value once: 7, 138, 13 and so on.
      for (size_t b = 0; b < bytes.size(); b++) bytes[b] = static_cast<char>(b * 131 + 7);
      FILE *f = fopen(s.files[i].c_str(), "wb");
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
    // Registered after s was constructed, so it runs before s is destroyed and can still read the
    // paths.
    atexit([] {
      for (const std::string &f : s.files) unlink(f.c_str());
      rmdir(s.dir.c_str());
    });
  });
  return &s;
}

// Maps the benchmark argument to the index in files: 4096 gives 0, anything else gives 1.
int file_index(int64_t bytes) { return bytes == 4096 ? 0 : 1; }

void BM_ScanObject(benchmark::State &state) {
  Setup *s = setup();
  if (!s->scanner) {
    state.SkipWithError("no scanner module (unsigned build?)");
    return;
  }
  const int index = file_index(state.range(0));
  // A null params pointer is refused even with length 0, so the scan gets the address of a dummy
  // byte.
  static const u8 kNone = 0;
  for (auto _ : state) {
    CStream *stream = nullptr;
    path_stream_create(s->files[index].c_str(), nullptr, 1024, nullptr, &stream);
    EngineScanResult *result = nullptr;
    engine_scan_object(s->scanner, stream, &kNone, 0, nullptr, &result, nullptr, nullptr, nullptr,
                       nullptr, nullptr);
    if (!result || result->result != 0) state.SkipWithError("the scan did not read the file clean");
    // Starting from null makes each scan allocate a fresh record, which is freed here.
    free(result);
    engine_service::StreamDestroy(stream);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The ceiling: the module's own reads, without the engine.
void BM_ReadThroughStreamServices(benchmark::State &state) {
  Setup *s = setup();
  const int index = file_index(state.range(0));
  std::vector<u8> block(kScannerReadBlock);
  for (auto _ : state) {
    CStream *stream = nullptr;
    path_stream_create(s->files[index].c_str(), nullptr, 1024, nullptr, &stream);
    api_callback(202, stream, 0x10u);
    // The offset advances by the bytes actually delivered; a nonzero return or an empty read ends
    // the file.
    for (u64 at = 0;;) {
      u64 done = 0;
      if (api_callback(204, stream, static_cast<i64>(at), u64{block.size()}, block.data(), &done) != 0 ||
          done == 0) {
        break;
      }
      at += done;
    }
    api_callback(203, stream);
    engine_service::StreamDestroy(stream);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ScanObject)->ArgName("bytes")->Arg(4096)->Arg(1 << 20)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_ReadThroughStreamServices)->ArgName("bytes")->Arg(4096)->Arg(1 << 20)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
