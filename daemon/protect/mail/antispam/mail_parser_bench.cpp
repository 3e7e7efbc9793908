// Mail parser throughput on a 64 MiB corpus (Python's sample mails and
// generated multiparts with base64 and quoted-printable parts): header-only
// and full-structure parses, with Python's email.parser.BytesParser on the
// same bytes in the same run for the ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/protect/mail/antispam/mail_parser.h"

namespace {

// Times AsMailParser over an in-memory corpus and sets Python's email parser beside it. The corpus
// is built once, on first use, and shared by the four benchmarks, so both sides get the same
// messages. The C++ runs reuse one parser and wrap each message in a fresh container that borrows
// its string. The Python runs pass the corpus through temporary files and report the time the
// script took by its own clock.
class MemoryContainer : public AsDataContainer {
 public:
  explicit MemoryContainer(const std::string &data) : data_(data) {}
  bool Read(void *buffer, u32 length, u32 *read) override {
    // At the end of the string n becomes 0 and the call still returns true, so a zero count, not a
    // failure, marks the end of the data.
    size_t n = std::min(static_cast<size_t>(length), data_.size() - pos_);
    memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    *read = static_cast<u32>(n);
    return true;
  }

 private:
  const std::string &data_;
  size_t pos_ = 0;
};

std::string Generated(int n) {
  std::string b = "gen" + std::to_string(n);
  std::string m = "From: a" + std::to_string(n) + "@example.com\r\nTo: b@example.com\r\n"
                  "Subject: generated " + std::to_string(n) + "\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n";
  m += "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  // Each turn writes two raw lines that decode to one, since the trailing = is a soft break.
  for (int i = 0; i < 60; i++) m += "Caf=C3=A9 line " + std::to_string(i) + " with soft break =\r\nend\r\n";
  m += "--" + b + "\r\nContent-Type: application/octet-stream; name=\"d.bin\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n";
  for (int i = 0; i < 200; i++)
    m += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx\r\n";
  m += "--" + b + "--\r\n";
  return m;
}

const std::vector<std::string> &Corpus() {
  static std::vector<std::string> corpus = [] {
    std::vector<std::string> samples, all;
    const char *dir_path = "/usr/lib/python3.11/test/test_email/data";
    // Without this directory samples stays empty and the corpus is made of generated mails alone.
    if (DIR *dir = opendir(dir_path)) {
      while (dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, "msg_", 4) != 0) continue;
        std::ifstream in(std::string(dir_path) + "/" + entry->d_name, std::ios::binary);
        samples.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      closedir(dir);
    }
    size_t total = 0;
    // Stops after the message that reaches 64 MiB, so the total can run slightly over. Every
    // fourth message is a sample, taken in turn: n = 0, 4, 8 pick samples 0, 1, 2, wrapping at the
    // end of the list.
    for (int n = 0; total < (64u << 20); n++) {
      all.push_back(n % 4 == 0 && !samples.empty() ? samples[n / 4 % samples.size()] : Generated(n));
      total += all.back().size();
    }
    return all;
  }();
  return corpus;
}

size_t CorpusBytes() {
  size_t total = 0;
  for (const std::string &m : Corpus()) total += m.size();
  return total;
}

// Event 2 follows the header, and a nonzero return ends the parse there.
int StopAfterHeader(AsMailEvent *event) { return event->code == 2 ? 1 : 0; }

void ParseAll(benchmark::State &state, AsMailCallback callback) {
  AsMailParser parser;
  parser.SetAllLevels(5, 5);
  if (parser.Allocate(65536, 8192) != 0) return state.SkipWithError("no buffers");
  for (auto _ : state)
    for (const std::string &message : Corpus()) {
      MemoryContainer container(message);
      benchmark::DoNotOptimize(parser.Parse(&container, callback));
    }
  // The header-only run is credited with whole messages although it stops after the header.
  // RunPython counts the same way, so the two rates can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CorpusBytes()));
}

void BM_HeaderOnly(benchmark::State &state) { ParseAll(state, StopAfterHeader); }
void BM_FullStructure(benchmark::State &state) { ParseAll(state, nullptr); }

// Seconds Python's BytesParser takes over the same messages.
double PythonSeconds(bool headers_only) {
  char path[] = "/tmp/antispam_bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  std::string lengths;
  for (const std::string &m : Corpus()) {
    if (write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size())) break;
    lengths += std::to_string(m.size()) + ",";
  }
  close(fd);
  // The script slices the messages before it starts the clock, so interpreter start and file
  // reading stay out of the result.
  std::string script =
      "import sys, time\nfrom email.parser import BytesParser\nfrom email import policy\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "sizes = [int(x) for x in open(sys.argv[2]).read().split(',') if x]\n"
      "msgs = []\nat = 0\nfor s in sizes:\n    msgs.append(data[at:at + s]); at += s\n"
      "p = BytesParser(policy=policy.compat32)\nt = time.perf_counter()\n"
      "for m in msgs: p.parsebytes(m, headersonly=" +
      std::string(headers_only ? "True" : "False") + ")\nprint(time.perf_counter() - t)\n";
  std::string script_path = std::string(path) + ".py", sizes_path = std::string(path) + ".sizes";
  // Each temporary stream is closed at the end of its statement, so the files are complete before
  // python3 opens them.
  std::ofstream(script_path) << script;
  std::ofstream(sizes_path) << lengths;
  double seconds = -1;
  if (FILE *pipe = popen(("python3 " + script_path + " " + path + " " + sizes_path).c_str(), "r")) {
    if (fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
    pclose(pipe);
  }
  unlink(path);
  unlink(script_path.c_str());
  unlink(sizes_path.c_str());
  return seconds;
}

void RunPython(benchmark::State &state, bool headers_only) {
  double seconds = PythonSeconds(headers_only);
  if (seconds <= 0) return state.SkipWithError("python3 email did not run");
  for (auto _ : state) state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CorpusBytes()));
}

void BM_PythonHeaderOnly(benchmark::State &state) { RunPython(state, true); }
void BM_PythonFull(benchmark::State &state) { RunPython(state, false); }

}  // namespace

BENCHMARK(BM_HeaderOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullStructure)->Unit(benchmark::kMillisecond);
// Manual time is needed because the timed loop itself does no work. One fixed iteration keeps the
// library from calling the function again, and Python with it, to gather more.
BENCHMARK(BM_PythonHeaderOnly)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonFull)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
