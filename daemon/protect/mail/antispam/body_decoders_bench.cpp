// Body decoder throughput on 16 MiB bodies, base64 and quoted-printable,
// with Python's base64.b64decode and quopri.decodestring on the same bytes
// in the same run for the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "daemon/protect/mail/antispam/body_decoders.h"

namespace {

// Times the two decoders against Python on generated bodies that are built once and shared by both
// sides. The native benchmarks restore the encoded bytes before each pass with the clock stopped,
// then run one whole body as a single chunk. The Python ones write the body to a temporary file,
// let a script time itself and report that figure as the iteration time. All four count encoded
// input bytes, so their throughput figures compare directly.
constexpr size_t kBodySize = 16u << 20;

const std::string &Base64Body() {
  static const std::string body = [] {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The fixed seed gives the same body on every run, so results can be compared between runs.
    std::mt19937 random(1);
    std::string text;
    // The last line may start just below kBodySize and is 78 bytes long, so 80 spare bytes avoid a
    // reallocation.
    text.reserve(kBodySize + 80);
    while (text.size() < kBodySize) {
      for (int i = 0; i < 76; i++) text += alphabet[random() % 64];
      text += "\r\n";
    }
    return text;
  }();
  return body;
}

// Mostly text with some escapes and a soft break on every line.
const std::string &QpBody() {
  static const std::string body = [] {
    std::mt19937 random(2);
    std::string text;
    text.reserve(kBodySize + 80);
    while (text.size() < kBodySize) {
      for (int i = 0; i < 24; i++) {
        unsigned r = random() % 10;
        if (r == 0) text += "=C3=A9";
        else if (r == 1) text += ' ';
        else text += static_cast<char>('a' + random() % 26);
      }
      text += random() % 2 ? "=\r\n" : "\r\n";
    }
    return text;
  }();
  return body;
}

void BM_Base64Decode(benchmark::State &state) {
  const std::string &body = Base64Body();
  // Three extra bytes in front let the output start ahead of the input, as Base64Decode requires
  // when characters are carried over.
  std::string work(body.size() + 3, '\0');
  for (auto _ : state) {
    state.PauseTiming();
    // Decoding destroys the input in place, so each pass needs a fresh copy, kept out of the
    // measured time.
    memcpy(&work[3], body.data(), body.size());
    state.ResumeTiming();
    AsBase64State decoder = {};
    u8 *data = reinterpret_cast<u8 *>(&work[0]);
    DecoderStart(&decoder, data, true);
    Base64Decode(&decoder, data + 3, data + work.size());
    Base64Flush(&decoder);
    benchmark::DoNotOptimize(decoder.out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_QpDecode(benchmark::State &state) {
  const std::string &body = QpBody();
  // No room in front is needed here: quoted-printable output never outgrows its input.
  std::string work(body.size(), '\0');
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(&work[0], body.data(), body.size());
    state.ResumeTiming();
    AsQpState decoder = {};
    u8 *data = reinterpret_cast<u8 *>(&work[0]);
    DecoderStart(&decoder, data, true);
    QpDecode(&decoder, data, data + work.size());
    benchmark::DoNotOptimize(decoder.out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// Seconds Python takes to decode the same body (best of three).
double PythonSeconds(const std::string &body, const char *call) {
  char path[] = "/tmp/antispam_decode_bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  // After a short write Python is not started and seconds stays -1, but both files are still
  // removed.
  bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  close(fd);
  std::string script_path = std::string(path) + ".py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before popen starts Python.
  std::ofstream(script_path) << "import base64, quopri, sys, time\n"
                                "data = open(sys.argv[1], 'rb').read()\nbest = None\n"
                                "for _ in range(3):\n    t = time.perf_counter()\n    "
                             << call
                             << "(data)\n    d = time.perf_counter() - t\n"
                                "    best = d if best is None or d < best else best\n"
                                "print(best)\n";
  double seconds = -1;
  if (written)
    if (FILE *pipe = popen(("python3 " + script_path + " " + path).c_str(), "r")) {
      if (fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
      pclose(pipe);
    }
  unlink(path);
  unlink(script_path.c_str());
  return seconds;
}

void RunPython(benchmark::State &state, const std::string &body, const char *call) {
  double seconds = PythonSeconds(body, call);
  if (seconds <= 0) return state.SkipWithError("python3 did not run");
  // The loop does no work; it only reports the time measured inside Python, which leaves out
  // interpreter start-up and reading the file.
  for (auto _ : state) state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_PythonBase64(benchmark::State &state) {
  RunPython(state, Base64Body(), "base64.b64decode");
}
void BM_PythonQuopri(benchmark::State &state) { RunPython(state, QpBody(), "quopri.decodestring"); }

}  // namespace

BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QpDecode)->Unit(benchmark::kMillisecond);
// Manual time makes the library use the reported seconds, and one iteration is enough because the
// script has already taken the best of three.
BENCHMARK(BM_PythonBase64)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonQuopri)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
