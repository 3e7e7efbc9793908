// Archive throughput of a 100 MiB object, stored (incompressible data),
// deflated and deflated with encryption, against Debian's zip -0, zip -6
// and zip -0 -P on the same files in the same run.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "daemon/quarantine/zip_creator.h"
#include "transport/streams/file_stream.h"

namespace {

// Measures how fast CZipCreator archives a 100 MiB file and how fast the installed /usr/bin/zip
// does the same. Both sides draw on one lazily built set of temporary files that lives until the
// process exits. They also write to the same output path, which is cleared at the start of each
// iteration, so two benchmarks must not run at once. Throughput counts input bytes, not archive
// bytes, which keeps rows with different compression comparable.
constexpr size_t kObjectSize = 100u << 20;

struct Files {
  ~Files() {
    for (const std::string &p : {text, random, output}) unlink(p.c_str());
    // rmdir only removes an empty directory, so the three files have to go first.
    rmdir(dir.c_str());
  }
  std::string dir, text, random, output;
};

const Files &files() {
  static const Files f = [] {
    Files made;
    char pattern[] = "/tmp/zip_bench.XXXXXX";
    made.dir = mkdtemp(pattern);
    made.text = made.dir + "/text.bin";
    made.random = made.dir + "/random.bin";
    made.output = made.dir + "/out.zip";
    // The fixed seed gives the same input bytes on each run, so figures from different runs can be
    // compared.
    std::mt19937 rng(3);
    std::vector<u8> text, random(kObjectSize);
    static const char *const words[] = {"quarantine ", "object ", "upload ", "0x1f ", "\n"};
    // Drawing from five words, with a stray letter after about one in nine, leaves the repeats
    // deflate needs without making the text one fixed pattern. The last word may overshoot the
    // size; the resize below trims it.
    while (text.size() < kObjectSize) {
      const char *w = words[rng() % 5];
      text.insert(text.end(), w, w + strlen(w));
      if (rng() % 9 == 0) text.push_back(static_cast<u8>('a' + rng() % 26));
    }
    text.resize(kObjectSize);
    for (u8 &b : random) b = static_cast<u8>(rng());
    std::ofstream(made.text, std::ios::binary).write(reinterpret_cast<const char *>(text.data()), kObjectSize);
    std::ofstream(made.random, std::ios::binary).write(reinterpret_cast<const char *>(random.data()), kObjectSize);
    return made;
  }();
  return f;
}

void ours(benchmark::State &state, const std::string &input, const char *password) {
  for (auto _ : state) {
    unlink(files().output.c_str());
    CFileStream source, output;
    if (source.Init(input.c_str(), nullptr, STREAM_MODE_READ) != 0 ||
        output.Init(files().output.c_str(), nullptr, STREAM_MODE_WRITE | STREAM_MODE_CREATE_ALWAYS) != 0) {
      state.SkipWithError("cannot open the streams");
      break;
    }
    CZipCreator zip(&output);
    zip.SetPassword(password);
    if (zip.WriteArchive(&source, "object.bin", nullptr) != 0) state.SkipWithError("WriteArchive failed");
    output.Close();
    source.Close();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * kObjectSize));
}

void debian_zip(benchmark::State &state, const std::string &input, std::vector<std::string> options) {
  for (auto _ : state) {
    // zip updates an archive that already exists, so the old one must go for each iteration to
    // build a new one.
    unlink(files().output.c_str());
    std::vector<std::string> args = {"/usr/bin/zip", "-q", "-j"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(files().output);
    args.push_back(input);
    std::vector<char *> argv;
    // execv takes pointers into the strings of args, so args must not change from here on.
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      execv(argv[0], argv.data());
      // _exit skips the exit handlers. A plain exit in this child would destroy the static Files
      // and delete the inputs the parent still uses. The 127 reaches the parent as a failed zip.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("zip failed");
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * kObjectSize));
}

void BM_Stored(benchmark::State &state) { ours(state, files().random, ""); }
void BM_ZipStored(benchmark::State &state) { debian_zip(state, files().random, {"-0"}); }
void BM_Deflated(benchmark::State &state) { ours(state, files().text, ""); }
void BM_ZipDeflated(benchmark::State &state) { debian_zip(state, files().text, {"-6"}); }
void BM_Encrypted(benchmark::State &state) { ours(state, files().text, "bench password"); }
void BM_ZipEncrypted(benchmark::State &state) {
  debian_zip(state, files().text, {"-0", "-P", "bench password"});
}

// Real time is needed because the zip rows spend their time in a child process, which the CPU time
// of this one would miss.
BENCHMARK(BM_Stored)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZipStored)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Deflated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZipDeflated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encrypted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZipEncrypted)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
