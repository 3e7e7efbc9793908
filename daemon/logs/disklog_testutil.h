// Test helpers for the disk-log store: an owning store pointer, byte-level
// readers of a file's header and records, and builders of hand-made files.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <memory>
#include <string>
#include <vector>

#include "daemon/logs/disklog_store.h"
#include "engine/host/product_engine_testutil.h"
#include "platform/qor_file_testutil.h"

namespace disklog_test {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

struct StoreCloser {
  void operator()(disklog_store *s) const { disklog_store_close(s); }
};
using Store = std::unique_ptr<disklog_store, StoreCloser>;

// An engine with our signed scanner and translator loaded from the build's
// product module directory; none when the build wrote no signed loader image.
inline _t_zorvs_scanner_ *load_product_engine(const char *modmapdir, const std::string &modules) {
  return engine_test::load_product_engine(modmapdir, modules,
                                          kEngineBitScanner | kEngineBitTranslator);
}

inline Store open_store(const std::string &path, u32 flags) {
  return Store(disklog_store_open(path.c_str(), flags));
}

inline u32 le32(const std::string &bytes, size_t at) {
  u32 v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<u8>(bytes.at(at + i));
  return v;
}

inline u64 le64(const std::string &bytes, size_t at) {
  return static_cast<u64>(le32(bytes, at)) | static_cast<u64>(le32(bytes, at + 4)) << 32;
}

inline std::string put32(u32 v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

inline std::string put64(u64 v) { return put32(static_cast<u32>(v)) + put32(static_cast<u32>(v >> 32)); }

// A file header of header_length bytes (52 or 56).
inline std::string file_header(u32 header_length, u32 count, u64 end, u64 created, u32 next_value,
                               u32 deleted = 0, u32 file_flags = 0) {
  std::string h = put32(DISKLOG_FILE_MAGIC) + put32(header_length) + put32(count) + put64(end) +
                  put64(created) + put64(created) + put64(created) + put32(next_value) +
                  put32(deleted);
  if (header_length >= 56) h += put32(file_flags);
  return h;
}

// A record; total and header_length default to the sound values.
inline std::string record(u32 kind, u32 id, u64 time, u32 flags, u32 value,
                          const std::string &payload, u32 total = 0, u32 header_length = 36) {
  if (total == 0) total = 36 + static_cast<u32>(payload.size());
  return put32(DISKLOG_RECORD_MAGIC) + put32(total) + put32(header_length) + put32(kind) +
         put32(id) + put64(time) + put32(flags) + put32(value) + payload;
}

// Names in dir other than "." and "..".
inline std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

}  // namespace disklog_test
