// Throughput of a client and a server session of this layer pumping into
// each other in memory, beside the library's own cipher speed for the
// suite they negotiate (measured by `openssl speed` in the same run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "transport/tls/tls_testutil.h"

namespace {

constexpr size_t kChunk = 16384;
constexpr size_t kTotal = size_t{1} << 30;

void BM_SessionPairMovesOneGiB(benchmark::State &state) {
  tls_test::TestPki pki;
  setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
  if (tls_library_acquire() != TLS_OK) {
    state.SkipWithError("no TLS library");
    return;
  }
  std::string cert = pki.read("server.pem"), key = pki.read("server.key");
  tls_context *context = nullptr;
  tls_session *server = nullptr, *client = nullptr;
  tls_context_create(cert.data(), cert.size(), TLS_ENCODING_PEM, key.data(), key.size(),
                     TLS_ENCODING_PEM, nullptr, nullptr, TLS_PROTO_DEFAULT, &context);
  tls_session_create_server(context, nullptr, nullptr, &server, nullptr);
  tls_session_create("localhost", nullptr, nullptr, nullptr, TLS_PROTO_DEFAULT, nullptr, nullptr,
                     &client, nullptr);
  if (tls_test::handshake_in_memory(client, server) != TLS_OK) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::string plain(kChunk, 'x');
  std::string wire(kChunk + 1024, '\0');
  for (auto _ : state) {
    for (size_t moved = 0; moved < kTotal; moved += kChunk) {
      tls_session_write(client, plain.data(), plain.size());
      while (tls_session_pending_output(client) > 0) {
        u64 len = wire.size();
        tls_session_take_output(client, &wire[0], &len);
        tls_session_put_input(server, wire.data(), len);
      }
      while (tls_session_pending_plaintext(server) > 0) {
        u64 len = plain.size();
        tls_session_read(server, &plain[0], &len);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  tls_session_free(client);
  tls_session_free(server);
  tls_context_free(context);
  tls_library_release();
}
BENCHMARK(BM_SessionPairMovesOneGiB)->Unit(benchmark::kMillisecond)->Iterations(1);

// `openssl speed -evp` over 16 KiB blocks for the TLS 1.3 suite both
// sessions choose first (AES-256-GCM), reported as bytes per second.
void BM_OpenSslSpeedAes256Gcm(benchmark::State &state) {
  double bytes_per_second = 0;
  for (auto _ : state) {
    FILE *out = popen("openssl speed -mr -seconds 2 -bytes 16384 -evp aes-256-gcm 2>/dev/null",
                      "r");
    if (!out) break;
    char line[512];
    while (fgets(line, sizeof line, out)) {
      // "+F:<n>:<cipher>:<bytes per second for the size>"
      std::string text(line);
      if (text.rfind("+F:", 0) != 0) continue;
      bytes_per_second = atof(text.substr(text.rfind(':') + 1).c_str());
    }
    pclose(out);
  }
  state.counters["bytes_per_second"] = bytes_per_second;
}
BENCHMARK(BM_OpenSslSpeedAes256Gcm)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
