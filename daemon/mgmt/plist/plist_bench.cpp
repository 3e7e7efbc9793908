// Property-list speed on a 1 MiB command document of small dictionaries:
// XML parse and write, binary parse, and Python's plistlib on the same bytes
// in the same run for the ratios.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/mgmt/plist/plist_writer.h"
#include "platform/heap_policy.h"

// Times the XML parser, the XML writer and the binary parser on one generated document, and
// plistlib on the same bytes for comparison. The first call of corpus() builds the document, saves
// it to a temporary file and has Python write a binary copy beside it. The in-process benchmarks
// work on the copies in memory, while the plistlib ones pass a file path to a child python3 and
// report the time it prints.
extern char **environ;

namespace {

// The binary mode writes path.bin and prints nothing. Of the timed modes, dumps is tested by name
// and anything else means loads, which detects XML or binary by itself.
const char kPlistlib[] = R"(
import plistlib, sys, time
path, mode, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(path, 'rb').read()
if mode == 'binary':
    open(path + '.bin', 'wb').write(plistlib.dumps(plistlib.loads(data), fmt=plistlib.FMT_BINARY))
    sys.exit(0)
value = plistlib.loads(data)
start = time.perf_counter()
for _ in range(rounds):
    if mode == 'dumps':
        plistlib.dumps(value, fmt=plistlib.FMT_XML)
    else:
        plistlib.loads(data)
print((time.perf_counter() - start) / rounds)
)";

// Runs plistlib on a file; its standard output (seconds per round).
std::string RunPlistlib(const std::string &path, const char *mode) {
  int out[2];
  if (pipe(out) != 0) return std::string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string rounds = "5";
  char *argv[] = {const_cast<char *>("python3"), const_cast<char *>("-c"),
                  const_cast<char *>(kPlistlib), const_cast<char *>(path.c_str()),
                  const_cast<char *>(mode), const_cast<char *>(rounds.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the read loop would never see end of file.
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  // The pipe is drained before waiting, so a child with much output cannot block on a full pipe.
  // Without a successful spawn there is no pid to wait for.
  if (rc == 0) waitpid(pid, &status, 0);
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

// A command document: an array of small dictionaries, just over 1 MiB.
struct Corpus {
  std::string path;
  std::string xml;
  std::string binary;
  PListNode value;

  Corpus() {
    value.type = PLIST_ARRAY;
    // The size is tested after each batch of 500 because xml is rewritten from the whole array.
    // The counter i runs on across batches, so each CommandUUID differs, and its base of
    // 100000000000 keeps the last group at 12 digits.
    for (int i = 0; xml.size() < (1u << 20);) {
      for (int j = 0; j < 500; ++j, ++i) {
        PListDict &entry = plist_array_add_new_dict(value.array);
        plist_dict_set_string(entry, "CommandUUID", "4f1c2e3a-0000-4000-8000-" + std::to_string(100000000000 + i));
        plist_dict_set_string(entry, "RequestType", "InstallProfile");
        plist_dict_set_integer(entry, "Priority", i % 7);
        plist_dict_set_bool(entry, "Enabled", i % 2 == 0);
        plist_dict_set_data(entry, "Payload", std::string(12, static_cast<char>(i)));
      }
      xml = plist_to_xml(value, false);
    }
    char name[] = "/tmp/plist_bench_XXXXXX";
    int fd = mkstemp(name);
    // Here path and binary stay empty, but value and xml are complete, so the XML benchmarks still
    // run.
    if (fd < 0) return;
    close(fd);
    path = name;
    // The temporary stream is closed at the end of this statement, so Python finds the whole file.
    std::ofstream(path, std::ios::binary) << xml;
    // The result says nothing, as this mode prints no text either way; a failed conversion shows
    // up as an empty binary below.
    RunPlistlib(path, "binary");
    std::ifstream in(path + ".bin", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    binary = bytes.str();
  }
  ~Corpus() {
    if (path.empty()) return;
    unlink(path.c_str());
    unlink((path + ".bin").c_str());
  }
};

Corpus &corpus() {
  // Built on first use and destroyed at exit, so the temporary files outlast the benchmarks that
  // read them.
  static Corpus c;
  return c;
}

// The parses run under the daemon's heap policy, as they do in the daemon.
const bool daemon_heap_policy = [] {
  // Runs during static initialization, ahead of main and so ahead of the benchmarks.
  heap_policy_apply();
  return true;
}();

void BM_ParseXml(benchmark::State &state) {
  const std::string &xml = corpus().xml;
  for (auto _ : state) benchmark::DoNotOptimize(PListParser::parse(xml));
  state.SetBytesProcessed(state.iterations() * xml.size());
}
BENCHMARK(BM_ParseXml)->Unit(benchmark::kMillisecond);

void BM_WriteXml(benchmark::State &state) {
  const PListNode &value = corpus().value;
  for (auto _ : state) benchmark::DoNotOptimize(plist_to_xml(value, false));
  // The corpus text came from the same value with the same arguments, so its size is what one
  // iteration writes.
  state.SetBytesProcessed(state.iterations() * corpus().xml.size());
}
BENCHMARK(BM_WriteXml)->Unit(benchmark::kMillisecond);

void BM_ParseBinary(benchmark::State &state) {
  const std::string &binary = corpus().binary;
  if (binary.empty()) return state.SkipWithError("plistlib gave no binary form");
  for (auto _ : state) benchmark::DoNotOptimize(PListParser::parse(binary));
  state.SetBytesProcessed(state.iterations() * binary.size());
}
BENCHMARK(BM_ParseBinary)->Unit(benchmark::kMillisecond);

// plistlib timed by Python itself over a few rounds, reported as manual time.
void Plistlib(benchmark::State &state, const std::string &path, const char *mode) {
  // A failed run returns an empty string, which atof turns into 0 and the next line into a skip.
  const double seconds = atof(RunPlistlib(path, mode).c_str());
  if (seconds <= 0) return state.SkipWithError("python3 plistlib did not run");
  // Nothing is measured here: the single iteration set at registration reports the mean that
  // Python computed.
  for (auto _ : state) state.SetIterationTime(seconds);
}

void BM_PlistlibLoadsXml(benchmark::State &state) { Plistlib(state, corpus().path, "loads"); }
void BM_PlistlibDumpsXml(benchmark::State &state) { Plistlib(state, corpus().path, "dumps"); }
void BM_PlistlibLoadsBinary(benchmark::State &state) {
  Plistlib(state, corpus().path + ".bin", "loads");
}
BENCHMARK(BM_PlistlibLoadsXml)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlistlibDumpsXml)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlistlibLoadsBinary)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
