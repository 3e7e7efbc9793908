// A 100 MiB file from a loopback nginx to a local file through
// UrlDownloader::DownloadFile, plain and over HTTPS, beside the request
// engine's http_request_read writing the same file the same way, in the
// same run.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/qor_file.h"
#include "transport/http/http.h"
#include "transport/http/http_servers_testutil.h"
#include "transport/http/url_downloader.h"

namespace {

// 100 << 20 is 104,857,600 bytes. The served file, the check on every output and the throughput
// figures all use this one value.
constexpr size_t kBodySize = size_t{100} << 20;

// Members are built in declaration order, so pki and dir must stay declared ahead of nginx, whose
// constructor takes both.
struct Fixture {
  Fixture() : nginx(pki, dir.path()) {
    setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
    tls_test::write_file(dir.path() + "/www/body", std::string(kBodySize, 'b'));
    out = dir.path() + "/out";
  }
  tls_test::TestPki pki;
  tls_test::TempDir dir;
  http_test::Nginx nginx;
  std::string out;
};

// Built on the first call and never deleted, so one nginx and one body file serve all four
// benchmarks.
Fixture &fixture() {
  static Fixture *shared = new Fixture();
  return *shared;
}

// A file that cannot be opened gives -1, which never equals kBodySize, so a missing output counts
// as a failed transfer.
i64 output_size() {
  _qor_file_t_ *file = qor_file_open(fixture().out.c_str(), nullptr, QOR_ACCESS_READ,
                                     QOR_OPEN_EXISTING);
  i64 size = file ? qor_file_get_size(file) : -1;
  qor_file_close(file);
  return size;
}

// With neither an ini file nor a cache key, DownloadFile goes straight to a plain GET without the
// package check or resumption. The zeroed options hold no callback, so no server check resolves
// the name. One downloader spans the loop and asks for keep-alive, while engine() opens a new
// request in each pass.
void downloader(benchmark::State &state, bool tls) {
  Fixture &f = fixture();
  std::string url = std::string(tls ? "https" : "http") + "://localhost:" +
                    std::to_string(tls ? f.nginx.tls_port() : f.nginx.plain_port()) + "/body";
  UpdateOptions opt{};
  UrlDownloader d;
  d.Init(f.dir.path().c_str());
  for (auto _ : state) {
    if (d.DownloadFile(0, url.c_str(), f.out.c_str(), &opt, nullptr, nullptr) != XFER_OK ||
        output_size() != static_cast<i64>(kBodySize)) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

// The request engine's read loop writing what it reads to the same file.
void engine(benchmark::State &state, bool tls) {
  Fixture &f = fixture();
  u32 port = static_cast<u32>(tls ? f.nginx.tls_port() : f.nginx.plain_port());
  http_server_info info{"localhost", port, "/body", nullptr, 0, static_cast<u8>(tls), 0};
  std::string buf(4096, '\0');
  for (auto _ : state) {
    http_body_info body{0, nullptr, nullptr, nullptr, 0, nullptr};
    http_request *req = nullptr;
    _qor_file_t_ *out =
        qor_file_open(f.out.c_str(), nullptr, QOR_ACCESS_WRITE, QOR_CREATE_ALWAYS);
    if (!out || http_request_open(HTTP_OP_GET, &info, nullptr, &body, &req, nullptr, 30, nullptr,
                                  nullptr) != HTTP_OK) {
      qor_file_close(out);
      state.SkipWithError("request failed");
      return;
    }
    u64 got = 0;
    // Any result but HTTP_OK ends the loop, an error as well as the end of the body, so only the
    // size check below tells a whole transfer from a broken one. A 4096-byte buffer means at least
    // 25,600 reads.
    while (http_request_read(req, &buf[0], buf.size(), &got, 1) == HTTP_OK)
      qor_file_write(out, buf.data(), got);
    http_request_close(req);
    qor_file_close(out);
    if (output_size() != static_cast<i64>(kBodySize)) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void BM_DownloaderPlain(benchmark::State &state) { downloader(state, false); }
void BM_EngineToFilePlain(benchmark::State &state) { engine(state, false); }
void BM_DownloaderHttps(benchmark::State &state) { downloader(state, true); }
void BM_EngineToFileHttps(benchmark::State &state) { engine(state, true); }
// Wall-clock time is reported because nginx works in its own process and waiting on the socket
// uses no CPU time here.
BENCHMARK(BM_DownloaderPlain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EngineToFilePlain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloaderHttps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EngineToFileHttps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
