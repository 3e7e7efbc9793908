// Arbitrary bytes as an update.ver whose [HOSTS], [LINKS] and [SERVERS]
// values go through the server-list parsers and the weighted draw.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "platform/ini_file.h"
#include "update/client/server_list.h"

namespace {

// mkstemp replaces the six X characters in place, so this must be a writable array; from then on
// it holds the real path.
char input_name[] = "/tmp/server_list_fuzz.XXXXXX";

void remove_input() { unlink(input_name); }

// The static initializer runs once per process, so every input reuses the one temporary file,
// which is removed at exit.
const char *input_path() {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = input_path();
  FILE *f = fopen(path, "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);

  CDefServersArray all;
  all.AddAllFromVer(path);
  CHostsServerFormat hosts;
  // Appends to the same list, so the [HOSTS] parser runs even when AddAllFromVer took its rows
  // from [LINKS].
  hosts.ParseAll(path, &all);
  CDefServersArray group;
  upd_servers_for_group(path, 1033, "G", nullptr, &group);
  // Seeding with the input's size keeps the draw repeatable for a given input.
  UpdateRandom random(size);
  CServerRoulette roulette(&random);
  for (long i = 0; i < group.GetSize(); ++i) roulette.Add(group[i].name, group[i].weight);
  roulette.MakeRunningSums();
  while (roulette.Next()) {
  }
  // The next input is written under the same path, so the cached copy must go first.
  IniFileCacheRemove(path);
  return 0;
}
