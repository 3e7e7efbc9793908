// RSA-2048 PKCS #1 v1.5 verifications per second with a key and signature
// made by the openssl tool at start, beside `openssl speed rsa2048`; the
// openssl benchmark reports ours / openssl as the counter "ratio".
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "transport/crypto/asn1.h"
#include "transport/crypto/bench_util.h"
#include "transport/crypto/hash_algorithm.h"
#include "transport/crypto/pkcs1.h"
#include "transport/crypto/rsa.h"

namespace {

// Holds one imported key with a matching digest and signature, so that the timed code is Verify
// alone. If a step in the constructor fails, ok stays false and the benchmarks skip with an error.
struct Fixture {
  SharedRef<RSAImpl> rsa;
  SharedRef<HashAlgorithm> hash = CreateHashAlgorithm(HASH_ALG_SHA256);
  ByteArray digest, signature;
  bool ok = false;

  Fixture() {
    // Can be local, because the public key and signature are read into memory before the
    // constructor ends.
    crypto_test::TempDir dir;
    std::string key = dir.file("key.pem"), msg = dir.file("msg"), sig = dir.file("sig");
    std::vector<u8> message(1000, 0x42);
    crypto_test::write_file(msg, message);
    if (crypto_test::TempDir::run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                   "rsa_keygen_bits:2048", "-out", key}) != 0 ||
        crypto_test::TempDir::run({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out",
                                   dir.file("pub.der")}) != 0 ||
        crypto_test::TempDir::run({"openssl", "dgst", "-sha256", "-sign", key, "-out", sig, msg}) != 0) {
      return;
    }
    ASN1 algorithm, pub;
    if (!crypto_test::parse_public_key_info(crypto_test::read_file(dir.file("pub.der")), &algorithm, &pub)) {
      return;
    }
    RSAPublicParameters params;
    params.n = crypto_test::integer_bytes(pub.GetChild(0));
    params.e = crypto_test::integer_bytes(pub.GetChild(1));
    rsa = CreateRSAImpl();
    signature = crypto_test::bytes(crypto_test::read_file(sig));
    // The key size must be set before ImportPublicKey, which prepares the key with the current
    // size. The closing Verify makes sure the benchmarks time a successful verification and not an
    // early refusal.
    ok = rsa && rsa->SetKeySize(2048) && rsa->ImportPublicKey(params) &&
         hash->ComputeHash(crypto_test::bytes(message), digest) && Verify();
  }

  bool Verify() { return RsaVerifyPkcs1v15(rsa.Get(), hash.Get(), digest, signature, true) == 1; }
};

Fixture &fixture() {
  // Built on the first call and then shared, so both benchmarks use one key and openssl generates
  // it once.
  static Fixture f;
  return f;
}

void BM_RsaVerify2048(benchmark::State &state) {
  Fixture &f = fixture();
  if (!f.ok) {
    state.SkipWithError("no key from openssl");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(f.Verify());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RsaVerify2048);

void BM_OpensslSpeedRsa2048(benchmark::State &state) {
  Fixture &f = fixture();
  // A value of -1 stands for no figure and is caught by the check after the loop.
  double theirs = -1, ours = 0;
  for (auto _ : state) {
    std::string report = crypto_bench::capture({"openssl", "speed", "-seconds", "1", "rsa2048"});
    theirs = crypto_bench::field_of_line(report, "rsa 2048 bits", 3);  // verify/s
    auto start = std::chrono::steady_clock::now();
    int count = 0;
    double elapsed = 0;
    // Runs for at least half a second. The clock is read once per 16 verifications, which keeps
    // its cost out of the result. Without a usable key the loop is skipped and elapsed stays 0,
    // which the division below has to guard against.
    while (f.ok && elapsed < 0.5) {
      for (int i = 0; i < 16; ++i) benchmark::DoNotOptimize(f.Verify());
      count += 16;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ours = elapsed > 0 ? count / elapsed : 0;
  }
  // Also keeps the ratio from dividing by zero.
  if (theirs <= 0 || !f.ok) {
    state.SkipWithError("openssl speed gave no figure");
    return;
  }
  state.counters["ours_per_s"] = ours;
  state.counters["openssl_per_s"] = theirs;
  // Above 1 means this code verifies faster than openssl.
  state.counters["ratio"] = ours / theirs;
}
// One iteration is enough, as each already measures both sides over a fixed time.
BENCHMARK(BM_OpensslSpeedRsa2048)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
