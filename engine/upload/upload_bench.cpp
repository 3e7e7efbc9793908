// A 90 MiB whole-file part uploaded to a loopback nginx that discards the
// body, against curl posting the same file to the same server in the same
// run. The upload streams in 16 KiB pieces: the resident-set counter shows
// that memory does not grow with the body.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>

#include "engine/upload/upload.h"
#include "platform/qor_file_testutil.h"
#include "transport/http/http_servers_testutil.h"

namespace {

// 90 << 20 is 94,371,840 bytes, which leaves room for the form's framing below kUploadMaxBody
// (104,857,600). A size above that limit would return UPLOAD_TOO_LARGE before connecting, and
// nothing would be measured.
constexpr size_t kFileSize = 90u << 20;

// Member order matters: file and the server's paths are built from dir, and destruction runs in
// reverse, so nginx goes before the directory that holds its configuration and logs.
struct Fixture {
  file_test::TempDir dir;
  std::string file = dir / "sample.bin";
  std::u16string wide_file;
  int port = http_test::free_port();
  std::unique_ptr<http_test::ServerProcess> nginx;

  Fixture() {
    // Written in pieces, so the process's peak memory stays small before the
    // upload and the counter shows what the upload adds.
    std::ofstream out(file, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (size_t at = 0; at < kFileSize; at += piece.size()) {
      // One byte in each 4096 gets the low byte of its block number, the rest stay zero: at = 1
      // MiB and i = 4096 give 257, stored as 1.
      for (size_t i = 0; i < piece.size(); i += 4096) piece[i] = static_cast<char>((at + i) >> 12);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    out.close();
    // Each byte becomes one UTF-16 unit, which is correct only while the temporary path is ASCII.
    wide_file.assign(file.begin(), file.end());
    mkdir((dir / "temp").c_str(), 0700);
    const std::string temp = dir / "temp";
    // client_max_body_size 0 lifts nginx's default limit of 1 MiB, which would refuse this body.
    // "daemon off" keeps nginx in the started process instead of detaching from it.
    const std::string conf =
        "daemon off; master_process off; worker_processes 1;\n"
        "error_log " +
        dir / "error.log" + "; pid " + dir / "nginx.pid" +
        ";\n"
        "events { worker_connections 64; }\n"
        "http { access_log off; client_body_temp_path " +
        temp + "; proxy_temp_path " + temp + "; fastcgi_temp_path " + temp + "; uwsgi_temp_path " +
        temp + "; scgi_temp_path " + temp +
        ";\n  client_max_body_size 0;\n  server { listen 127.0.0.1:" + std::to_string(port) +
        "; location / { return 200 \"ok\"; } }\n}\n";
    file_test::write_file(dir / "nginx.conf", conf);
    nginx = std::make_unique<http_test::ServerProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.path(), "-c", dir / "nginx.conf",
                                 "-e", dir / "error.log"},
        port);
  }
};

// Built on the first call and shared by both benchmarks, so they use one file and one server, and
// the setup stays outside the timed loops.
Fixture &fixture() {
  static Fixture f;
  return f;
}

// ru_maxrss is a high-water mark, in KiB on Linux. It never falls, so a difference of two readings
// shows only growth beyond the earlier peak.
long max_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_UploadWholeFile(benchmark::State &state) {
  Fixture &f = fixture();
  if (!f.nginx->ready()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  upload_part part{};
  part.size = sizeof part;
  part.type = UPLOAD_PART_FILE;
  part.name = "sample";
  part.slot[0] = reinterpret_cast<u64>(f.wide_file.c_str());
  part.slot[1] = reinterpret_cast<u64>("sample.bin");
  const long rss_before = max_rss_kb();
  for (auto _ : state) {
    char answer[8];
    u64 got = 0;
    const u32 r = engine_upload_multipart("127.0.0.1", static_cast<u32>(f.port), "/upload", &part,
                                          1, answer, sizeof answer, &got, 0, nullptr, 0, nullptr,
                                          nullptr, 0, nullptr, nullptr);
    if (r != UPLOAD_OK) state.SkipWithError("upload failed");
  }
  // Only the file's bytes count, not the multipart framing, so the rate compares directly with
  // curl's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["peak_rss_growth_kb"] = static_cast<double>(max_rss_kb() - rss_before);
}
BENCHMARK(BM_UploadWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlDataBinary(benchmark::State &state) {
  Fixture &f = fixture();
  if (!f.nginx->ready()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  // No "Expect: 100-continue": both clients send the body at once.
  std::vector<std::string> args = {
      "/usr/bin/curl", "-s",         "-o",
      "/dev/null",     "-H",         "Expect:",
      "--data-binary", "@" + f.file, "http://127.0.0.1:" + std::to_string(f.port) + "/upload"};
  // The pointers lead into the strings of args, which must stay unchanged while argv is in use.
  // posix_spawn needs the closing null pointer.
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    // Waiting for the child puts curl's start and the whole transfer into each iteration. A
    // non-zero status covers both an error exit and death by a signal.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("curl failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_CurlDataBinary)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
