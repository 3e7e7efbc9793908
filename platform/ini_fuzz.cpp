// Parses arbitrary bytes as an INI file and looks up every name it found:
// lookups must find a section or entry at or before the one they name, and
// the profile reads must stay inside their buffers.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ini_file.h"

namespace {

char fuzz_file[] = "/tmp/ini_fuzz.XXXXXX";

void remove_fuzz_file() { unlink(fuzz_file); }

// The one file every run rewrites; removed at exit.
const char *fuzz_path() {
  static const bool made = [] {
    int fd = mkstemp(fuzz_file);
    if (fd < 0) abort();
    close(fd);
    atexit(remove_fuzz_file);
    return true;
  }();
  (void)made;
  return fuzz_file;
}

void check_profile_reads(const char *section, const char *key, const char *path) {
  for (unsigned size : {0u, 1u, 2u, 3u, 8u, 64u}) {
    char buf[80];
    memset(buf, 0x5A, sizeof buf);
    unsigned n = IniGetString(section, key, "dflt", buf, size, path);
    if (size >= 3 && n >= size) abort();
    for (unsigned i = size; i < sizeof buf; ++i)
      if (buf[i] != 0x5A) abort();
    memset(buf, 0x5A, sizeof buf);
    n = IniGetSection(section, buf, size, path);
    if (size >= 2 && n > size) abort();
    for (unsigned i = size; i < sizeof buf; ++i)
      if (buf[i] != 0x5A) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  const std::string path = fuzz_path();
  FILE *f = fopen(path.c_str(), "w");
  if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();

  IniFile ini(path.c_str());
  for (int i = 0; i < ini.SectionCount(); ++i) {
    const char *name = ini.SectionName(i);
    int found = ini.FindSection(name);
    if (found < 0 || found > i) abort();
    for (int n = 0; n < ini.EntryCount(i); ++n) {
      const char *key = ini.EntryKey(i, n);
      if (!key || !ini.EntryValue(i, n) || !ini.FindValue(i, key)) abort();
    }
  }
  IniFileCacheRemove(path.c_str());
  if (ini.SectionCount() > 0) {
    const char *key = ini.EntryCount(0) ? ini.EntryKey(0, 0) : "k";
    check_profile_reads(ini.SectionName(0), key, path.c_str());
  }
  char names[32];
  IniGetSectionNames(names, sizeof names, path.c_str());
  IniFileCacheRemove(path.c_str());
  return 0;
}
