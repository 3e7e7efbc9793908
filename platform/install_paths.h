// Install paths: the fixed table of install directories and the process's
// table of them under its root prefix, built once at start-up.
#pragma once

#include "platform/install_dirs.h"

// The folder inside the log and the dump directories that belongs to the
// restricted user, for what its own programs write there; everything else
// in the writable install directories is root's.
constexpr const char *kUserFolder = "agents";

// Size of every slot's buffer in the process's table.
enum : int { INSTALL_DIR_PATH_SIZE = 1024 };

// The 16 fixed install paths without a root prefix ("" for unused slots).
extern const char *const id_linux[INSTALL_DIR_SLOTS];

// The name under which a slot is printed in templates ("bin", "lib", ...);
// NULL for unused slots.
const char *install_dir_slot_name(int slot);

// The fixed table, id_linux.
const char *const *install_paths_get();

// The daemon's install-directory record, set at start-up to what
// install_dirs_get returns; NULL until then.
extern install_dirs *ug_install_dirs;

// The process's table, built on the first call that finds the daemon program
// "<root><sbin>/trov_daemon" (root NULL or "" for none; later calls return
// the built table whatever root they pass). Without the daemon program the
// table stays unbuilt: NULL when may_fail, else event 0x15100079 and exit 64.
install_dirs *install_dirs_get(int may_fail, const char *root);
