// The files of components an installation may leave out: at scanner start
// the programs and module files of every component its install type does
// not offer are removed, so an agent or module of a switched-off feature
// never runs.
#include "daemon/main/engine_start.h"

#include "daemon/onaccess/onaccess_device.h"
#include "platform/components.h"
#include "platform/install_paths.h"
#include "platform/strformat.h"
#include "platform/proc/remove_path.h"

namespace {

constexpr size_t kPathSize = 4096;

// The program "trov_<name>" in the library or program directory, the
// on-access agent program (named by the agent type) in the library
// directory, or the module file <name> in the data directory.
enum class Place { kLibrary, kPrograms, kAgent, kData };

struct ComponentFile {
  const char *name;
  int (*offered)(int enabled);
  Place place;
};

const ComponentFile component_files[] = {
    {"fac", itype_has_onaccess, Place::kAgent},
    {"sci", itype_has_ondemand, Place::kLibrary},
    {"scan", itype_has_ondemand, Place::kPrograms},
    {"mac", itype_has_disk_detection, Place::kLibrary},
    {"pfw", itype_has_firewall, Place::kLibrary},
    {"proxy", itype_has_protoscan, Place::kLibrary},
    {"zm019_64.dat", itype_has_protoscan, Place::kData},
    {"zm020_64.dat", itype_has_parental_any, Place::kData},
    {"zm021_64.dat", itype_has_antispam, Place::kData},
};

// The path of a row's file, or false when it has none (the on-access
// agent without a configured agent type).
bool component_path(const install_dirs *dirs, const ComponentFile &row, char *path) {
  if (row.place == Place::kData) {
    StrPrintf(path, kPathSize, "%s/%s", dirs->slot[INSTALL_DIR_EBASE], row.name);
    return true;
  }
  const char *program = row.name;
  if (row.place == Place::kAgent) {
    if (!ug_fac_agent_type) return false;
    program = ug_fac_agent_type;
  }
  const int slot = row.place == Place::kPrograms ? INSTALL_DIR_SBIN : INSTALL_DIR_ELIB;
  StrPrintf(path, kPathSize, "%s/%s%s", dirs->slot[slot], "trov_", program);
  return true;
}

}  // namespace

void remove_unoffered_components() {
  const install_dirs *dirs = install_dirs_get(1, nullptr);
  if (!dirs) return;
  char path[kPathSize];
  for (const ComponentFile &row : component_files) {
    if (row.offered(1)) continue;
    if (component_path(dirs, row, path)) remove_path(path, 1);
  }
}
