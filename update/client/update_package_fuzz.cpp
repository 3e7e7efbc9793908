// Arbitrary bytes as an update package (header-only and check-only reads)
// and as an update.ver whose every section is read as a component record.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ini_file.h"
#include "update/client/component_record.h"
#include "update/client/update_package.h"

namespace {

// Feeds each input, through one temporary file, to the package reader in two modes and then to the
// ini reader. The file is created once per process and overwritten by each input, so its ini cache
// entry is dropped after every run; otherwise a later input could be answered from an earlier
// one's sections.
char input_name[] = "/tmp/update_package_fuzz.XXXXXX";

void remove_input() { unlink(input_name); }

const char *input_path() {
  // The static initializer runs once; mkstemp replaces the X's in input_name, so the name is
  // usable only after this.
  static const bool made = [] {
    const int fd = mkstemp(input_name);
    if (fd < 0) abort();
    close(fd);
    atexit(remove_input);
    return true;
  }();
  (void)made;
  return input_name;
}

void write_input(const uint8_t *data, size_t size) {
  FILE *f = fopen(input_path(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

void read_sections(const char *path) {
  std::vector<char> names(65536);
  const unsigned got = IniGetSectionNames(names.data(), static_cast<unsigned>(names.size()), path);
  auto record = std::make_unique<_COMPONENT_INFO>();
  // The names lie one after another, each ending in a zero byte; an empty name or the end of the
  // returned length stops the walk.
  for (const char *p = names.data(); p < names.data() + got && *p; p += strlen(p) + 1)
    upd_component_from_section(path, p, record.get(), 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  write_input(data, size);
  const char *path = input_path();
  update_package_unpack(path, nullptr, nullptr, 0, 0);
  update_package_unpack(path, UPDATE_PACKAGE_CHECK_ONLY, nullptr, 0, 0);
  read_sections(path);
  IniFileCacheRemove(path);
  return 0;
}
