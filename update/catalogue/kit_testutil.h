// Helpers of the catalogue and kit tests: hex forms of kit numbers and
// running the Python reference tools with their output as lines.
#pragma once

#include <string>
#include <vector>

#include "update/catalogue/bn1024.h"
#include "transport/crypto/test_util.h"

namespace kit_test {

// Minimal lowercase hex of n words, "0" for zero.
inline std::string hex(const bn_word *w, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = n * 8 - 1; i >= 0; i--) {
    int digit = w[i / 8] >> (i % 8 * 4) & 15;
    if (digit || !out.empty()) out += digits[digit];
  }
  return out.empty() ? "0" : out;
}
inline std::string hex(const bn1024 &a) { return hex(a.w, BN_WORDS); }
inline std::string hex(const bn2048 &a) { return hex(a.w, BN_WIDE_WORDS); }

inline std::vector<u8> number_bytes(std::string hex_text) {
  if (hex_text.size() % 2) hex_text = "0" + hex_text;
  return crypto_test::from_hex(hex_text);
}

inline bn1024 from_hex(const std::string &hex_text) {
  std::vector<u8> bytes = number_bytes(hex_text);
  bn1024 out;
  bn_from_bytes(&out, bytes.data(), static_cast<int>(bytes.size()));
  return out;
}

// Runs args with stdout captured -> its lines; empty when the run fails.
inline std::vector<std::string> run_lines(crypto_test::TempDir *dir,
                                          const std::vector<std::string> &args) {
  std::vector<std::string> lines;
  if (crypto_test::TempDir::run(args, dir->file("stdout")) != 0) return lines;
  std::string text;
  for (u8 c : crypto_test::read_file(dir->file("stdout"))) text += static_cast<char>(c);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

inline std::vector<std::string> oracle(crypto_test::TempDir *dir, std::vector<std::string> args) {
  args.insert(args.begin(), {TROV_TEST_PYTHON, "-B", TROV_TEST_KIT_ORACLE});
  return run_lines(dir, args);
}

inline std::vector<std::string> signer(crypto_test::TempDir *dir, std::vector<std::string> args) {
  args.insert(args.begin(), {TROV_TEST_PYTHON, "-B", TROV_TEST_SIGNER});
  return run_lines(dir, args);
}

}  // namespace kit_test
