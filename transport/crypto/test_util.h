// Helpers shared by the crypto tests: hex text, a private temp directory,
// running the openssl command-line tool (argument vector, no shell).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/types.h"
#include "transport/crypto/asn1.h"
#include "transport/crypto/byte_array.h"

extern char **environ;

namespace crypto_test {

inline std::string to_hex(const u8 *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

inline std::string to_hex(const ByteArray &a) {
  return to_hex(a.GetData(), static_cast<size_t>(a.GetLength()));
}

inline std::vector<u8> from_hex(const std::string &hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline ByteArray bytes(const std::vector<u8> &v) {
  ByteArray a;
  if (!v.empty()) a.Assign(static_cast<long>(v.size()), v.data());
  return a;
}

inline ByteArray bytes_hex(const std::string &hex) { return bytes(from_hex(hex)); }

inline std::vector<u8> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::vector<u8> &data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A temporary directory removed with its files when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/crypto_test.XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    if (!path_.empty()) run({"rm", "-rf", path_});
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

  // Runs argv with stdout to out_path (when given) -> exit status.
  static int run(const std::vector<std::string> &args, const std::string &out_path = "") {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string path_;
};

// The magnitude of an INTEGER element (its sign byte dropped).
inline ByteArray integer_bytes(ASN1 *integer) {
  ByteArray out;
  if (integer && integer->GetTag() == ASN1_TAG_INTEGER) integer->GetContent().StripLeadingZeros(out);
  return out;
}

// A SubjectPublicKeyInfo in DER: *algorithm receives its algorithm
// identifier sequence, *key the parsed element inside the BIT STRING.
inline bool parse_public_key_info(const std::vector<u8> &der, ASN1 *algorithm, ASN1 *key) {
  ASN1 spki;
  if (!spki.Parse(bytes(der), true)) return false;
  ASN1 *alg = spki.GetChild(0, ASN1_TAG_SEQUENCE);
  ASN1 *bits = spki.GetChild(1, ASN1_TAG_BIT_STRING);
  if (!alg || !bits) return false;
  *algorithm = *alg;
  ByteArray content = bits->GetContent();
  ByteArray inner(content, content.GetOffset() + 1, content.GetLength() - 1);  // unused-bits byte
  return key->Parse(inner, true);
}

}  // namespace crypto_test
