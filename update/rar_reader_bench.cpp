// Decode speed of the reader on a 64 MiB generated archive (text-like,
// binary and audio entries), packed and stored, against unar on the same
// files; the reader must not allocate once the archive is open.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/qor_file.h"
#include "update/rar_reader.h"
#include "update/testgen/rar_writer.h"
#include "update/testgen/sample_data.h"
#include "update/testgen/unar_oracle.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Sanitizers bring their own allocator, so the counting replacements below are left out and the
// allocation counter stays 0. Otherwise they bump one global count, which decode_all samples
// around the decoding of an already opened archive. The benchmarks share one fixture, built on
// first use, holding the same three contents once packed and once stored, and each archive is run
// through the reader and through unar.
#define BENCH_SANITIZED 1
#endif
#endif

namespace {

u64 allocations = 0;

}  // namespace

#ifndef BENCH_SANITIZED
// Counts every allocation of the process, C and C++ alike.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
// Defining malloc in the program replaces glibc's for the whole process. Forwarding to the __libc_
// name avoids calling itself, and free needs no replacement because the blocks still come from
// glibc's heap.
extern "C" void *malloc(size_t size) {
  ++allocations;
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
  ++allocations;
  return __libc_calloc(count, size);
}
extern "C" void *realloc(void *old, size_t size) {
  ++allocations;
  return __libc_realloc(old, size);
}
#endif

namespace {

constexpr size_t kMiB = 1 << 20;

struct Fixture {
  // The files go first, since rmdir removes only an empty directory.
  ~Fixture() {
    unlink(packed.c_str());
    unlink(stored.c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
  std::string packed;
  std::string stored;
  u64 total = 0;
};

const Fixture &fixture() {
  // Built once, at the first call. The benchmarks call fixture() for their path argument, so the
  // work is done before the timed loop starts.
  static const Fixture f = [] {
    Fixture made;
    char pattern[] = "/tmp/rar_bench.XXXXXX";
    made.dir = mkdtemp(pattern);
    const std::vector<std::vector<u8>> contents = {sample_text(28 * kMiB, 1),
                                                   sample_binary(28 * kMiB, 2),
                                                   sample_audio(8 * kMiB)};
    RarWriter packed, stored;
    const char *names[] = {"text.ver", "binary.dat", "audio.wav"};
    for (size_t i = 0; i < contents.size(); ++i) {
      RarEntrySpec e;
      e.name = names[i];
      e.data = contents[i];
      e.method = i == 2 ? RarMethod::kRar20Audio : RarMethod::kRar20;
      // Two 16-bit channels interleave as four byte streams, so each stream gets its own
      // predictor. The writer ignores the value for the other methods.
      e.audio_channels = 4;
      packed.Add(e);
      e.method = RarMethod::kStore;
      stored.Add(e);
      made.total += contents[i].size();
    }
    made.packed = made.dir + "/packed.rar";
    made.stored = made.dir + "/stored.rar";
    write_bytes(made.packed, packed.Bytes());
    write_bytes(made.stored, stored.Bytes());
    return made;
  }();
  return f;
}

bool discard(void *, const u8 *, size_t) { return true; }

void decode_all(benchmark::State &state, const std::string &path) {
  u64 after_open = 0;
  for (auto _ : state) {
    _qor_file_t_ *file = qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
    com_data *rar = nullptr;
    if (!file || rar_archive_open(file, &rar) != RAR_OK) {
      state.SkipWithError("cannot open the archive");
      break;
    }
    // Taken after the open, so what rar_archive_open allocates is not counted.
    const u64 before = allocations;
    const RarSink sink{discard, nullptr};
    int result = RAR_OK;
    // A null name buffer is passed because names are not needed here; a failed extraction ends the
    // walk and is reported below.
    while (result == RAR_OK && rar_next_entry(rar, nullptr, 0) == RAR_OK)
      result = rar_extract_entry_to(rar, sink);
    after_open += allocations - before;
    rar_archive_close(rar);
    qor_file_close(file);
    if (result != RAR_OK) state.SkipWithError("extraction failed");
  }
  // Counts unpacked bytes, 64 MiB per iteration, so packed and stored runs compare directly.
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * fixture().total));
  // A sum over all iterations, not an average.
  state.counters["allocations_after_open"] = static_cast<double>(after_open);
}

void unar_all(benchmark::State &state, const std::string &path) {
  // The time includes starting a unar process on each iteration.
  for (auto _ : state)
    if (!unar_extract_discarding(path)) state.SkipWithError("unar failed");
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * fixture().total));
}

void BM_Rar20Decode(benchmark::State &state) { decode_all(state, fixture().packed); }
void BM_Rar20Unar(benchmark::State &state) { unar_all(state, fixture().packed); }
void BM_StoreDecode(benchmark::State &state) { decode_all(state, fixture().stored); }
void BM_StoreUnar(benchmark::State &state) { unar_all(state, fixture().stored); }

BENCHMARK(BM_Rar20Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rar20Unar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreUnar)->Unit(benchmark::kMillisecond);

}  // namespace
