// Helpers shared by the stream tests: file contents, status and a stream's
// own name.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/qor_file_testutil.h"
#include "transport/streams/scramble.h"
#include "transport/streams/stream.h"

namespace stream_test {

using file_test::exists;
using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

inline std::string name_of(CStream &s) {
  char *name = nullptr;
  s.GetName(&name, nullptr);
  return name ? name : "";
}

inline std::string scrambled(std::string s) {
  ScrambleBuffer(reinterpret_cast<u8 *>(s.data()), s.size());
  return s;
}

// n bytes that differ from position to position.
inline std::string content(size_t n, unsigned seed = 0) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + (i >> 9)) & 0xFF);
  return s;
}

inline i64 file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Reads len bytes at offset through s.
inline std::string read_at(CStream &s, i64 offset, size_t len) {
  std::string out(len, 0);
  const i64 n = s.Read(offset, out.data(), len);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace stream_test
