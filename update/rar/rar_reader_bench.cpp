// Decode speed of the reader on a 64 MiB generated archive (text-like,
// binary and audio entries) packed with each method and stored, and on a
// solid archive of many small entries, against unar on the same files; the
// reader must not allocate once the archive is open.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/qor_file.h"
#include "update/rar/rar_reader.h"
#include "update/rar/testgen/rar_writer.h"
#include "update/rar/testgen/sample_data.h"
#include "update/rar/testgen/unar_oracle.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BENCH_SANITIZED 1
#endif
#endif

namespace {

// The hooks below raise this and decode_all takes differences of it. Under a sanitizer the hooks
// are left out, so it stays 0 and the reported counter measures nothing.
u64 allocations = 0;

}  // namespace

#ifndef BENCH_SANITIZED
// Counts every allocation of the process, C and C++ alike.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
// This definition takes the place of the C library's malloc for the whole process and forwards to
// the library's internal entry point; calling malloc here would recurse without end.
extern "C" void *malloc(size_t size) {
  ++allocations;
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
  ++allocations;
  return __libc_calloc(count, size);
}
// A call counts as one allocation even when the block is resized in place.
extern "C" void *realloc(void *old, size_t size) {
  ++allocations;
  return __libc_realloc(old, size);
}
#endif

namespace {

constexpr size_t kMiB = 1 << 20;

struct Archive {
  std::string path;
  // Unpacked bytes of the entries together, the base for the throughput figures.
  u64 total = 0;
};

struct Fixture {
  ~Fixture() {
    // The files go first, because rmdir removes nothing but an empty directory.
    for (const Archive *a : {&packed20, &stored, &packed15, &solid15}) unlink(a->path.c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
  Archive packed20, stored, packed15, solid15;
};

void save(const std::string &dir, const char *name, const RarWriter &writer, u64 total,
          Archive *out) {
  out->path = dir + "/" + name;
  out->total = total;
  write_bytes(out->path, writer.Bytes());
}

RarEntrySpec entry(const std::string &name, const std::vector<u8> &data, RarMethod method) {
  RarEntrySpec e;
  e.name = name;
  e.data = data;
  e.method = method;
  // Set for all entries, though only those packed with kRar20Audio are audio here.
  e.audio_channels = 4;
  // Stored entries get version 20 as well, since only kRar15 selects 15.
  e.unpack_version = method == RarMethod::kRar15 ? 15 : 20;
  return e;
}

// The archives are built once, on the first call, and shared by the benchmarks. Each benchmark
// calls this before its timing loop starts, so generating the data is not timed.
const Fixture &fixture() {
  static const Fixture f = [] {
    Fixture made;
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/rar_bench.XXXXXX";
    made.dir = mkdtemp(pattern);
    // 28 + 28 + 8 MiB make up the 64 MiB; the order must match names below, and index 2 must stay
    // the audio entry.
    const std::vector<std::vector<u8>> contents = {sample_text(28 * kMiB, 1),
                                                   sample_binary(28 * kMiB, 2),
                                                   sample_audio(8 * kMiB)};
    const char *names[] = {"text.ver", "binary.dat", "audio.wav"};
    RarWriter packed20, stored, packed15;
    u64 total = 0;
    for (size_t i = 0; i < contents.size(); ++i) {
      packed20.Add(entry(names[i], contents[i], i == 2 ? RarMethod::kRar20Audio : RarMethod::kRar20));
      stored.Add(entry(names[i], contents[i], RarMethod::kStore));
      packed15.Add(entry(names[i], contents[i], RarMethod::kRar15));
      total += contents[i].size();
    }
    save(made.dir, "packed20.rar", packed20, total, &made.packed20);
    save(made.dir, "stored.rar", stored, total, &made.stored);
    save(made.dir, "packed15.rar", packed15, total, &made.packed15);

    RarWriter solid(true);
    u64 solid_total = 0;
    for (u32 i = 0; i < 4000; ++i) {
      // Sizes run from 1024 up to at most 7167 bytes: entry 166 has 1024 + 6142 = 7166, and entry
      // 167 wraps round to 1024 + 35 = 1059. The seed changes with the entry.
      const std::vector<u8> small = sample_text(1024 + (i * 37) % 6144, i);
      solid.Add(entry("f" + std::to_string(i) + ".txt", small, RarMethod::kRar15));
      solid_total += small.size();
    }
    save(made.dir, "solid15.rar", solid, solid_total, &made.solid15);
    return made;
  }();
  return f;
}

// Returning true tells the reader to go on.
bool discard(void *, const u8 *, size_t) { return true; }

void decode_all(benchmark::State &state, const Archive &archive) {
  const std::string &path = archive.path;
  u64 after_open = 0;
  for (auto _ : state) {
    _qor_file_t_ *file = qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
    com_data *rar = nullptr;
    if (!file || rar_archive_open(file, &rar) != RAR_OK) {
      state.SkipWithError("cannot open the archive");
      break;
    }
    // Taken after the open, so what opening allocates is not counted; the difference is read
    // before the close for the same reason.
    const u64 before = allocations;
    const RarSink sink{discard, nullptr};
    int result = RAR_OK;
    // The null name buffer of size 0 means the name is not wanted. A failed extraction stops the
    // loop and is reported below, after both handles are closed.
    while (result == RAR_OK && rar_next_entry(rar, nullptr, 0) == RAR_OK)
      result = rar_extract_entry_to(rar, sink);
    after_open += allocations - before;
    rar_archive_close(rar);
    qor_file_close(file);
    if (result != RAR_OK) state.SkipWithError("extraction failed");
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * archive.total));
  // A sum over the iterations, not an average: a single allocation in each of 10 iterations shows
  // as 10.
  state.counters["allocations_after_open"] = static_cast<double>(after_open);
}

// Rates unar by the same unpacked size as decode_all, so the two throughput figures compare
// directly.
void unar_all(benchmark::State &state, const Archive &archive) {
  const std::string &path = archive.path;
  for (auto _ : state)
    if (!unar_extract_discarding(path)) state.SkipWithError("unar failed");
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * archive.total));
}

void BM_Rar20Decode(benchmark::State &state) { decode_all(state, fixture().packed20); }
void BM_Rar20Unar(benchmark::State &state) { unar_all(state, fixture().packed20); }
void BM_StoreDecode(benchmark::State &state) { decode_all(state, fixture().stored); }
void BM_StoreUnar(benchmark::State &state) { unar_all(state, fixture().stored); }
void BM_Rar15Decode(benchmark::State &state) { decode_all(state, fixture().packed15); }
void BM_Rar15Unar(benchmark::State &state) { unar_all(state, fixture().packed15); }
void BM_Rar15SolidDecode(benchmark::State &state) { decode_all(state, fixture().solid15); }
void BM_Rar15SolidUnar(benchmark::State &state) { unar_all(state, fixture().solid15); }

// UseRealTime rates the runs by elapsed time instead of the CPU time of the benchmark thread,
// which keeps the pairs comparable wherever the work is done.
BENCHMARK(BM_Rar20Decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rar20Unar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreUnar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rar15Decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rar15Unar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rar15SolidDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rar15SolidUnar)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
