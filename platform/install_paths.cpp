// The install-directory table: fixed paths, slot names and the process's
// table under its root prefix.
#include "platform/install_paths.h"

#include <unistd.h>

#include "platform/event_log.h"
#include "platform/strformat.h"

// Indexed by install_dir_slot, like kSlotNames below, so the order of both has to follow the enum.
// Two slots may share a path, as LIB and ELIB do.
const char *const id_linux[INSTALL_DIR_SLOTS] = {
    "/opt/zorv/trov/bin",
    "/opt/zorv/trov/lib",
    "/opt/zorv/trov/sbin",
    "/var/opt/zorv/trov/lib",
    "/var/opt/zorv/trov/cache",
    "/var/opt/zorv/trov/dumps",
    "/etc/opt/zorv/trov",
    "/opt/zorv/trov/lib",
    "/var/log/trov",
    "/opt/zorv/trov/locale",
    "/opt/zorv/trov/share",
    "/opt/zorv/trov/lib/gui",
    "",
    "",
    "",
    "",
};

install_dirs *ug_install_dirs;

namespace {

constexpr u32 kNoDaemonProgramEvent = 0x15100079;

const char *const kSlotNames[INSTALL_DIR_SLOTS] = {
    "bin",  "lib",     "sbin",   "ebase", "ecache", "edump", "eetc",  "elib",
    "elog", "elocale", "eshare", "ersrc", nullptr,  nullptr, nullptr, nullptr,
};

char g_paths[INSTALL_DIR_SLOTS][INSTALL_DIR_PATH_SIZE];

// The slot pointers are set once to the buffers of g_paths; building the table later changes only
// the text they point to.
install_dirs make_table() {
  install_dirs t{};
  for (int i = 0; i < INSTALL_DIR_SLOTS; ++i) t.slot[i] = g_paths[i];
  return t;
}

install_dirs g_dirs = make_table();

}  // namespace

const char *install_dir_slot_name(int slot) {
  return slot >= 0 && slot < INSTALL_DIR_SLOTS ? kSlotNames[slot] : nullptr;
}

const char *const *install_paths_get() { return id_linux; }

install_dirs *install_dirs_get(int may_fail, const char *root) {
  // The first byte of the sbin path doubles as the built mark: it starts as 0 and is set once the
  // path has been formatted, since that slot's fixed path is not empty.
  if (g_paths[INSTALL_DIR_SBIN][0]) return &g_dirs;
  for (int i = 0; i < INSTALL_DIR_SLOTS; ++i)
    StrPrintf(g_paths[i], INSTALL_DIR_PATH_SIZE, "%s%s", root ? root : "", id_linux[i]);
  char daemon[INSTALL_DIR_PATH_SIZE];
  StrPrintf(daemon, sizeof daemon, "%s/trov_daemon", g_paths[INSTALL_DIR_SBIN]);
  if (access(daemon, F_OK) == 0) return &g_dirs;
  // Unbuilt again, so that a later call looks for the daemon once more.
  g_paths[INSTALL_DIR_SBIN][0] = '\0';
  if (may_fail) return nullptr;
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoDaemonProgramEvent);
  // _exit ends the process at once, without running exit handlers or flushing stdio buffers.
  _exit(64);
}
