// url_normalize over a corpus of real-looking URLs, beside a plain copy of
// the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "daemon/protect/web/url_normalize.h"

namespace {

// Measures url_normalize against a bare memcpy of the same URLs, so the share of copying in the
// first figure can be told. Both benchmarks build the corpus before their timed loop and report
// throughput in input bytes, without the terminators.
std::vector<std::string> corpus() {
  static const char *const kHosts[] = {"www.example.com", "Images.Example.ORG", "xn--bcher-kva.example",
                                       "cdn1.static.example.net:8080", "api.example.io"};
  static const char *const kPaths[] = {
      "/index.html", "/a/b/../c/./d/", "/search?q=%E4%BD%A0%E5%A5%BD&lang=en",
      "/static/js/app.min.js?v=20261215", "/%2e%2e/%2E%2e/etc/passwd", "/path//to///file.php#top",
      "/shop/cart/%u00e9t%u00e9/items/12345/", "/images\\\\photos\\\\2026\\\\summer.jpg"};
  // The fixed seed gives both benchmarks the same 4096 URLs; changing the order or number of draws
  // changes the corpus.
  std::mt19937 random(7);
  std::vector<std::string> urls;
  for (int i = 0; i < 4096; i++) {
    std::string url = i % 3 ? "https://" : "HTTP://";
    url += kHosts[random() % 5];
    url += kPaths[random() % 8];
    urls.push_back(url);
  }
  return urls;
}

void BM_UrlNormalize(benchmark::State &state) {
  const std::vector<std::string> urls = corpus();
  std::vector<char> work(4096);
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string &url : urls) {
      // Normalising overwrites the text, so each pass needs a fresh copy; work must hold the
      // longest URL and its NUL.
      memcpy(work.data(), url.c_str(), url.size() + 1);
      benchmark::DoNotOptimize(url_normalize(work.data()));
      bytes += url.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_UrlNormalize);

void BM_PlainCopy(benchmark::State &state) {
  const std::vector<std::string> urls = corpus();
  std::vector<char> work(4096);
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string &url : urls) {
      memcpy(work.data(), url.c_str(), url.size() + 1);
      benchmark::DoNotOptimize(work.data());
      // Makes the copied bytes count as observed, so the compiler cannot drop the memcpy.
      benchmark::ClobberMemory();
      bytes += url.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PlainCopy);

}  // namespace
