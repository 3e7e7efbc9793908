// Cost of engine_load (open, signature check, container, mapping, start and
// stop) for the build's loader image and for a test image with a 20 MiB
// compressed CODE chunk, against the floor of the same bytes: SHA-256 over
// the file plus zlib inflation of the compressed code.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/host/engine_context.h"
#include "engine/host/image_testutil.h"
#include "transport/crypto/sha256.h"
#include "transport/signed/signed_test_util.h"

namespace {

using Bytes = std::vector<u8>;

// Answers 0 to start and stop alike, since any other answer to the start makes engine_load return
// ENGINE_E_REFUSED.
__attribute__((ms_abi)) u32 bench_entry(u32, EngineInterface **, const void *, u64,
                                        EngineApiCallback, u64, void *) {
  return 0;
}

// Makes one unit of each byte without decoding, so it is right only for ASCII directories.
std::u16string utf16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// A module directory and what its floor needs.
struct Subject {
  // Has to end in a separator: the loader's file name is appended to it directly.
  std::string dir;
  Bytes file;
  Bytes compressed_code;
  uLongf code_size = 0;
};

// Gets the plain code by parsing and sealing the payload in memory, then compresses it again with
// zlib as input for run_floor. The signed file itself is read whole, for hashing.
Subject product() {
  Subject s;
  s.dir = ENGINE_BENCH_PRODUCT_MODULES;
  s.file = signed_test::read_file(s.dir + kEngineLoaderFile);
  const Bytes payload = signed_test::read_file(s.dir + "product_modules.payload");
  MemoryImageWindow window(payload.data(), payload.size());
  ParsedImage image{};
  setenv("MODMAPDIR", ENGINE_BENCH_MODMAPDIR, 1);
  if (engine_image_parse(&window, 0, &image) != 0) return s;
  if (engine_image_seal(&image) == 0) {
    const u8 *code = static_cast<const u8 *>(qor_modmap_base(image.mapping));
    s.code_size = image.info.code_size;
    // compressBound gives the worst case, so the buffer cannot be too small. compress replaces len
    // with the real size, and the second resize drops the unused tail.
    uLongf len = compressBound(s.code_size);
    s.compressed_code.resize(len);
    compress(s.compressed_code.data(), &len, code, s.code_size);
    s.compressed_code.resize(len);
  }
  // code points into the image's mapping, so the image may be freed only after compress has read
  // it.
  engine_image_free(&image);
  return s;
}

// The subject keeps only the directory's path, so dir must outlive every load that uses it. If
// signing fails, the empty subject makes both runs skip with an error.
Subject large(signed_test::TempDir *dir) {
  Subject s;
  s.dir = dir->path() + "/";
  // Bytes that do not compress, so the stored chunk is about 20 MiB.
  Bytes code(20 << 20);
  // The fixed seed gives the same bytes in each run, which keeps results comparable.
  std::mt19937 random(7);
  for (u8 &b : code) b = static_cast<u8>(random());
  const Bytes entry = image_test::jump_to(bench_entry);
  // The jump overwrites the start of the random bytes, which are there only for their size.
  std::copy(entry.begin(), entry.end(), code.begin());
  image_test::TestImage image;
  const u32 page = image_test::page_size();
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes would become 8192, while 20 MiB is
  // already 5120 pages and stays as it is.
  image.info.code_size = static_cast<u32>((code.size() + page - 1) / page * page);
  image.chunks = {image_test::TestChunk{kChunkCode, code, true}};
  signed_test::write_file(dir->file("payload"), image.Build());
  if (signed_test::signer({"sign", "--signer", TROV_TEST_MODULE_KEY, "--root", TROV_TEST_ROOT_KEY,
                           "--name", TROV_TEST_NAME_MODULE, "--in", dir->file("payload"), "--out",
                           dir->file(kEngineLoaderFile)}) != 0) {
    return Subject{};
  }
  s.file = signed_test::read_file(dir->file(kEngineLoaderFile));
  s.code_size = code.size();
  uLongf len = compressBound(code.size());
  s.compressed_code.resize(len);
  compress(s.compressed_code.data(), &len, code.data(), code.size());
  s.compressed_code.resize(len);
  return s;
}

void run_load(benchmark::State &state, const Subject &s) {
  if (s.file.empty()) {
    state.SkipWithError("no signed image");
    return;
  }
  setenv("MODMAPDIR", ENGINE_BENCH_MODMAPDIR, 1);
  const std::u16string dir = utf16(s.dir);
  for (auto _ : state) {
    // A fresh context for each round, as engine_load refuses one that is still loaded.
    EngineContext ctx{};
    if (engine_load(reinterpret_cast<const u16 *>(dir.c_str()), &ctx, api_callback, nullptr,
                    nullptr, nullptr, nullptr, nullptr) != 0) {
      // A range-based benchmark loop does not end by itself after SkipWithError, so the break is
      // needed.
      state.SkipWithError("engine_load failed");
      break;
    }
    engine_unload(&ctx);
  }
}

void run_floor(benchmark::State &state, const Subject &s) {
  if (s.file.empty()) {
    state.SkipWithError("no signed image");
    return;
  }
  // Allocated once outside the loop, so that the floor does not include the allocation.
  Bytes out(s.code_size);
  for (auto _ : state) {
    sha256_context sha;
    u8 digest[SHA256_DIGEST_SIZE];
    sha256_init(&sha);
    sha256_update(&sha, s.file.data(), s.file.size());
    sha256_final(&sha, digest, sizeof digest);
    // uncompress reads len as the room in out and overwrites it with the size written, so it is
    // set anew each round.
    uLongf len = out.size();
    uncompress(out.data(), &len, s.compressed_code.data(), s.compressed_code.size());
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(out.data());
  }
}

// Built at the first call, before the timed loop is entered, and then shared by the load and floor
// benchmarks.
const Subject &product_subject() {
  static const Subject s = product();
  return s;
}

const Subject &large_subject() {
  // Never deleted, so the signed file stays in place for as long as benchmarks may load it.
  static signed_test::TempDir *dir = new signed_test::TempDir();
  static const Subject s = large(dir);
  return s;
}

void BM_LoadProductImage(benchmark::State &state) { run_load(state, product_subject()); }
void BM_FloorProductImage(benchmark::State &state) { run_floor(state, product_subject()); }
void BM_LoadLargeImage(benchmark::State &state) { run_load(state, large_subject()); }
void BM_FloorLargeImage(benchmark::State &state) { run_floor(state, large_subject()); }

BENCHMARK(BM_LoadProductImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorProductImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadLargeImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorLargeImage)->Unit(benchmark::kMillisecond);

}  // namespace
