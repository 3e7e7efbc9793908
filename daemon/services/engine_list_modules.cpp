// The module listing of the command line: the engine module files of a
// directory, each described by an engine loaded from that directory.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/services/process_info.h"
#include "platform/install_dirs.h"
#include "platform/install_paths.h"
#include "update/client/module_engine.h"

namespace {

// Loads an engine from one directory, tries the fixed names zm000_64.dat to zm048_64.dat through
// it and prints a line for each file whose type and version it can give. Failures before the loop
// return 1; a slot that fails is passed over, so an empty listing still returns 0.
constexpr int kHighestSlot = 48;
constexpr size_t kTextBytes = 64;

}  // namespace

int engine_list_modules(const char *dir) {
  std::string modules;
  if (dir) {
    char resolved[PATH_MAX];
    if (!realpath(dir, resolved)) return 1;
    // The trailing slash is needed because the file names are appended directly to this string.
    modules = std::string(resolved) + "/";
  } else {
    const char *base = ug_install_dirs ? ug_install_dirs->slot[INSTALL_DIR_EBASE] : nullptr;
    if (!base) return 1;
    modules = std::string(base) + "/";
  }
  const UpdateEngineOps *ops = upd_engine_ops();
  if (!ops) return 1;
  UpdateEngine *engine = ops->load(modules.c_str(), nullptr);
  if (!engine) return 1;
  for (int slot = 0; slot <= kHighestSlot; ++slot) {
    char name[32];
    snprintf(name, sizeof name, "zm%03d_64.dat", slot);
    u64 handle = 0;
    if (ops->open_file(engine, (modules + name).c_str(), &handle) != 0) continue;
    char type[kTextBytes] = "", version[kTextBytes] = "";
    int is64 = 0;
    u64 build = 0;
    // A file that opens but cannot be described prints nothing, yet still reaches close_file.
    if (ops->module_type(engine, handle, type, sizeof type, &is64) == 0 &&
        ops->module_version(engine, handle, version, sizeof version, &build) == 0)
      printf("%s: %s: %s\n", name, type, version);
    ops->close_file(engine, handle);
  }
  fflush(stdout);
  ops->unload(engine);
  return 0;
}
