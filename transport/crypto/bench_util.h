// Helpers for the crypto benchmarks: running the openssl command-line tool
// once and reading a number from its report.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "transport/crypto/test_util.h"

namespace crypto_bench {

// The stdout of argv, or "" when it cannot be run.
inline std::string capture(const std::vector<std::string> &argv) {
  crypto_test::TempDir dir;
  std::string out = dir.file("out");
  if (crypto_test::TempDir::run(argv, out) != 0) return "";
  std::vector<u8> bytes = crypto_test::read_file(out);
  return std::string(bytes.begin(), bytes.end());
}

// The whitespace-separated field `index` of the first line starting with
// prefix; -1 when there is none.
inline double field_of_line(const std::string &report, const std::string &prefix, size_t index) {
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::string field;
    for (size_t i = 0; fields >> field; ++i) {
      if (i == index) return atof(field.c_str());
    }
  }
  return -1;
}

}  // namespace crypto_bench
