// Parses arbitrary bytes as an INI file and looks up every name it found:
// lookups must find a section or entry at or before the one they name, and
// the profile reads must stay inside their buffers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ini_file.h"

namespace {

// An in-memory file reached through its /proc name, so every open reads it
// from the start and nothing is left behind on disk.
int fuzz_fd() {
  static const int fd = memfd_create("ini_fuzz", MFD_CLOEXEC);
  if (fd < 0) abort();
  return fd;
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
  int fd = fuzz_fd();
  if (ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
    abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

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
