// Loads fuzzed save files into a small store; whatever loads must be in
// both indexes.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "scache/cache.h"
#include "scache/logging.h"

namespace {

class NullLogger : public ScanCache::Logger {
 public:
  void Write(const char *, size_t) override {}
  void Flush() override {}
};

char save_name[] = "/tmp/scache_load_fuzz_XXXXXX";

void remove_save_file() { unlink(save_name); }

// The static initializer runs once, on the first input; later inputs overwrite the same file.
const std::string &save_path() {
  static const std::string path = [] {
    int fd = mkstemp(save_name);
    if (fd < 0) abort();
    close(fd);
    atexit(remove_save_file);
    ScanCache::logging.SetLogger(new NullLogger);
    ScanCache::logging.SetLevel(ScanCache::kLogDebug);
    return std::string(save_name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  const std::string &path = save_path();
  FILE *file = fopen(path.c_str(), "wb");
  if (!file) abort();
  if (size && fwrite(data, 1, size, file) != size) abort();
  fclose(file);

  // Eight slots are few enough that a small input can claim more records and take the truncating
  // path of Load.
  ScanCache::Cache cache(8);
  cache.Load(path.c_str());
  if (cache.data_count() > cache.capacity()) __builtin_trap();
  // The result of Load is ignored because a failed load may keep the records read before the
  // failure, and those must be indexed too.
  const u32 loaded = cache.data_count();
  for (u32 i = 0; i < loaded; ++i) {
    // Had two slots taken the same key, the search would return the other slot's address for one
    // of them.
    if (cache.Search(cache.item(i).key) != &cache.item(i)) __builtin_trap();
  }
  if (loaded != 0 && !cache.NextVictim()) __builtin_trap();
  return 0;
}
