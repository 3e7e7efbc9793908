// A 100 MiB body from a loopback nginx through http_request_read, plain and
// over HTTPS, beside a minimal reader of the same answer over a plain
// socket and over libssl on the socket, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <string>

#include "transport/http/http.h"
#include "transport/http/http_servers_testutil.h"

namespace {

// Times one file download through the engine and through a bare client, so that the engine's added
// cost shows in a single run. The registered functions pass only a tls flag to engine_read or
// minimal_read, which pick the nginx port by it and share one fixture. Each iteration covers a
// whole request from opening to closing, so connection set-up is part of the time. A byte total
// that is too small marks the run as failed instead of letting it pass as a fast one.
constexpr size_t kBodySize = size_t{100} << 20;

struct Fixture {
  // The Nginx constructor creates dir/www, so the body file can only be written in this
  // constructor's body. The pki and dir members stand before nginx because its initializer uses
  // both.
  Fixture() : nginx(pki, dir.path()) {
    // Must be set before any SSL_CTX loads its default verify paths, or the test server's
    // certificate would not verify.
    setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
    tls_test::write_file(dir.path() + "/www/body", std::string(kBodySize, 'b'));
  }
  tls_test::TestPki pki;
  tls_test::TempDir dir;
  http_test::Nginx nginx;
};

Fixture &fixture() {
  // Built on the first call, which both readers make ahead of their timed loop, so starting nginx
  // and writing the file are not measured.
  static Fixture *shared = new Fixture();
  return *shared;
}

void engine_read(benchmark::State &state, bool tls) {
  Fixture &f = fixture();
  u32 port = static_cast<u32>(tls ? f.nginx.tls_port() : f.nginx.plain_port());
  http_server_info info{"localhost", port, "/body", nullptr, 0, static_cast<u8>(tls), 0};
  std::string buf(65536, '\0');
  for (auto _ : state) {
    http_body_info body{0, nullptr, nullptr, nullptr, 0, nullptr};
    http_request *req = nullptr;
    if (http_request_open(HTTP_OP_GET, &info, nullptr, &body, &req, nullptr, 30, nullptr,
                          nullptr) != HTTP_OK) {
      state.SkipWithError("request failed");
      return;
    }
    // The loop ends on any result but HTTP_OK, an error as well as the end of the body, so only
    // the total tells whether the whole body came.
    u64 total = 0, got = 0;
    while (http_request_read(req, &buf[0], buf.size(), &got, 1) == HTTP_OK) total += got;
    http_request_close(req);
    if (total != kBodySize) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

// Sends the request and counts every byte until the server closes.
void minimal_read(benchmark::State &state, bool tls) {
  Fixture &f = fixture();
  int port = tls ? f.nginx.tls_port() : f.nginx.plain_port();
  // Without "Connection: close" the server would keep the connection open, and the read loops
  // below, which run until it closes, would wait for its idle timeout.
  const std::string request = "GET /body HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  std::string buf(65536, '\0');
  for (auto _ : state) {
    int fd = tls_test::connect_loopback(port);
    size_t total = 0;
    if (tls) {
      // The context is shared by all iterations, but each one makes its own SSL object and
      // handshake.
      SSL *ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_set1_host(ssl, "localhost");
      SSL_set_tlsext_host_name(ssl, "localhost");
      if (SSL_connect(ssl) == 1) {
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        int n;
        while ((n = SSL_read(ssl, &buf[0], static_cast<int>(buf.size()))) > 0) total += n;
      }
      SSL_free(ssl);
    } else {
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      ssize_t n;
      while ((n = recv(fd, &buf[0], buf.size(), 0)) > 0) total += static_cast<size_t>(n);
    }
    close(fd);
    // The total includes the answer head, so a full answer exceeds kBodySize and only a smaller
    // count is an error.
    if (total < kBodySize) state.SkipWithError("short answer");
  }
  SSL_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void BM_EnginePlain(benchmark::State &state) { engine_read(state, false); }
void BM_MinimalPlain(benchmark::State &state) { minimal_read(state, false); }
void BM_EngineHttps(benchmark::State &state) { engine_read(state, true); }
void BM_MinimalHttps(benchmark::State &state) { minimal_read(state, true); }
// Real time is used because the sending happens in the nginx process and the waiting costs this
// one no CPU time. Three iterations move 314572800 bytes.
BENCHMARK(BM_EnginePlain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MinimalPlain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EngineHttps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MinimalHttps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
