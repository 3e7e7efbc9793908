// Benchmark support: a generated tree of files of random bytes, some of them
// carrying one of our scanner module's signatures, written once per process
// into a temporary directory removed at exit, and plain read() of that tree
// on a number of threads (the I/O ceiling a scan pass is measured against).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modules/scanner/scanner.h"
#include "platform/types.h"

namespace bench_tree {

// What a bench chooses about its tree. File sizes are spread evenly on a
// log2 scale: a share of large files between 2^split_log2 and 2^max_log2
// bytes, the rest between 1 KiB and 2^split_log2.
struct Params {
  const char *dir_template;    // for mkdtemp, ends in XXXXXX
  const char *count_variable;  // environment variable overriding the file count
  u32 default_count;
  u32 infected_every;  // one file in this many carries a signature
  double large_share;
  double split_log2;
  double max_log2;
};

struct Tree {
  std::string dir;
  std::vector<std::string> paths;
  std::vector<bool> infected;  // by path: the file carries a signature
  u32 infected_count = 0;
  u64 bytes = 0;
};

constexpr u32 kFilesPerDirectory = 500;
constexpr size_t kReadBlock = 128 * 1024;

// Reads every byte of path; false when it cannot.
inline bool read_whole(const std::string &path, std::vector<char> *block) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got;
  while ((got = read(fd, block->data(), block->size())) > 0) {
  }
  close(fd);
  return got == 0;
}

inline u64 file_size(const Params &params, std::mt19937_64 &random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const bool large = unit(random) < params.large_share;
  const double low = large ? params.split_log2 : 10;
  const double high = large ? params.max_log2 : params.split_log2;
  return static_cast<u64>(std::exp2(low + (high - low) * unit(random)));
}

// Writes the tree; the file that would carry a signature longer than
// itself stays clean.
inline Tree make_tree(const Params &params) {
  Tree tree;
  std::string dir = params.dir_template;
  if (!mkdtemp(dir.data())) abort();
  tree.dir = dir;
  const char *count_text = getenv(params.count_variable);
  const u32 count =
      count_text ? static_cast<u32>(strtoul(count_text, nullptr, 10)) : params.default_count;
  u32 signatures = 0;
  const ScannerSignature *table = scanner_signatures(&signatures);
  if (signatures < 2) abort();
  std::mt19937_64 random(20261214);
  std::string content;
  for (u32 i = 0; i < count; ++i) {
    const std::string sub = tree.dir + "/d" + std::to_string(i / kFilesPerDirectory);
    if (i % kFilesPerDirectory == 0) std::filesystem::create_directory(sub);
    const u64 size = file_size(params, random);
    content.resize(size);
    for (u64 at = 0; at + 8 <= size; at += 8) {
      const u64 word = random();
      memcpy(&content[at], &word, 8);
    }
    // Our own signatures in turn, past the standard test file's.
    const ScannerSignature &own = table[1 + (i / params.infected_every) % (signatures - 1)];
    const bool infected =
        i % params.infected_every == params.infected_every / 2 && own.length <= size;
    if (infected) memcpy(&content[size / 2 - own.length / 2], own.bytes, own.length);
    tree.paths.push_back(sub + "/f" + std::to_string(i) + ".bin");
    tree.infected.push_back(infected);
    tree.infected_count += infected;
    FILE *f = fopen(tree.paths.back().c_str(), "wb");
    if (!f || fwrite(content.data(), 1, size, f) != size || fclose(f) != 0) abort();
    tree.bytes += size;
  }
  std::vector<char> block(kReadBlock);
  for (const std::string &path : tree.paths) read_whole(path, &block);
  return tree;
}

// Owns the process's tree and removes it when the process exits.
struct MadeTree {
  Tree tree;
  explicit MadeTree(const Params &params) : tree(make_tree(params)) {}
  ~MadeTree() { std::filesystem::remove_all(tree.dir); }
};

// The process's tree, written with the params of the first call and warm in
// the page cache.
inline const Tree &tree(const Params &params) {
  static const MadeTree made(params);
  return made.tree;
}

struct Rates {
  double files_per_s;
  double mb_per_s;
};

inline Rates report(benchmark::State &state, u64 files, u64 bytes, double seconds) {
  const Rates rates{static_cast<double>(files) / seconds,
                    static_cast<double>(bytes) / 1e6 / seconds};
  state.counters["files_per_s"] = rates.files_per_s;
  state.counters["MB_per_s"] = rates.mb_per_s;
  return rates;
}

// Reads the whole tree once, the files shared out among threads -> the
// seconds it took, or a negative number when a file could not be read.
inline double read_once(const Tree &tree, int threads) {
  const auto start = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::atomic<u32> failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < threads; ++i) {
    readers.emplace_back([&] {
      std::vector<char> block(kReadBlock);
      for (size_t at; (at = next.fetch_add(1)) < tree.paths.size();) {
        if (!read_whole(tree.paths[at], &block)) failed++;
      }
    });
  }
  for (std::thread &reader : readers) reader.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed ? -1 : seconds;
}

// Reads the whole tree each iteration; reports and returns the rates. A
// file that cannot be read is an error.
inline Rates read_pass(benchmark::State &state, const Tree &tree, int threads) {
  double seconds = 0;
  for (auto _ : state) {
    const double once = read_once(tree, threads);
    if (once < 0) {
      state.SkipWithError("a file of the tree could not be read");
      break;
    }
    seconds += once;
  }
  const u64 passes = static_cast<u64>(state.iterations());
  return report(state, tree.paths.size() * passes, tree.bytes * passes, seconds);
}

}  // namespace bench_tree
