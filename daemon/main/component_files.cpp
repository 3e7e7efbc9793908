// The files of components an installation may leave out: at scanner start
// the programs and module files of every component its install type does
// not offer are removed, so an agent or module of a switched-off feature
// never runs.
#include "daemon/main/engine_start.h"

#include "daemon/manager/agent_process.h"
#include "daemon/protect/component_paths.h"
#include "platform/components.h"
#include "platform/install_paths.h"
#include "platform/proc/remove_path.h"

namespace {

constexpr int kPathSize = 4095;

struct ComponentFile {
  const char *name;
  int (*offered)(int enabled);
  // The path to remove, or NULL when the row names none.
  const char *(*path)(const char *name, char *buf, int size);
};

const ComponentFile component_files[] = {
    {"fac", itype_has_onaccess, agent_program_path},
    {"sci", itype_has_ondemand, agent_program_path},
    {"scan", itype_has_ondemand, sbin_program_path},
    {"mac", itype_has_disk_detection, agent_program_path},
    {"pfw", itype_has_firewall, agent_program_path},
    {"proxy", itype_has_protoscan, agent_program_path},
    {"zm019_64.dat", itype_has_protoscan, var_lib_file_path},
    {"zm020_64.dat", itype_has_parental_any, var_lib_file_path},
    {"zm021_64.dat", itype_has_antispam, var_lib_file_path},
};

}  // namespace

void component_cleanup() {
  if (!ug_install_dirs) return;
  char buf[kPathSize];
  for (const ComponentFile &row : component_files) {
    if (row.offered(1) || !row.path) continue;
    const char *path = row.path(row.name, buf, kPathSize);
    if (path) remove_path(path, 1);
  }
}
