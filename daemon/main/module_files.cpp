// The module files check at start-up: a cut install is finished or undone
// first; a fresh installation brings its modules as an archive in the
// share directory.
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/main/startup_steps.h"
#include "platform/event_log.h"
#include "daemon/services/process_info.h"
#include "platform/proc_utils.h"
#include "update/client/installed_modules.h"
#include "update/client/module_set_journal.h"

namespace {

constexpr u32 kUnpackFailedEvent = 0x1510001B;
constexpr u32 kModuleDirUnreadable = 0x1011;

// What the start's recovery of a cut install did, told once the process's
// event log is open.
ModuleSetReport g_cut_install;

bool is_module_file(const char *name) {
  const size_t n = strlen(name);
  return n > 4 && strcmp(name + n - 4, ".dat") == 0;
}

// -1 when the directory cannot be read, else whether it holds a module.
int holds_module_file(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) return -1;
  int found = 0;
  while (const dirent *entry = readdir(d)) {
    if (is_module_file(entry->d_name)) {
      found = 1;
      break;
    }
  }
  closedir(d);
  return found;
}

// Unpacked by the archive tool itself, never through a shell: the paths
// reach it as arguments whatever characters they hold.
void unpack_modules(const char *module_dir, const char *share_dir) {
  const std::string archive = std::string(share_dir) + "/modules.tar";
  const char *const argv[] = {"/bin/tar", "-x", "-f", archive.c_str(), "-C",
                              module_dir, "--no-same-owner", nullptr};
  if (command_status(argv, false) == 0) return;
  std::string cmd;
  for (const char *const *a = argv; *a; ++a) cmd += (cmd.empty() ? "" : " ") + std::string(*a);
  EventLogArg arg("Cmd", cmd.c_str());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kUnpackFailedEvent, &arg);
  _exit(71);
}

// The update client's data folder beside the modules, as the engine's
// update host gives it.
std::string update_data_folder(const char *module_dir) {
  std::string data = module_dir;
  if (data.empty() || data.back() != '/') data += '/';
  return data + "data/";
}

}  // namespace

u32 module_files_check(const char *module_dir, const char *share_dir) {
  // Before any module is loaded: a cut install or restore is finished or
  // undone.
  module_set_recover(module_dir, module_set_kept_folders(update_data_folder(module_dir)),
                     &g_cut_install);
  const int found = holds_module_file(module_dir);
  if (found < 0) return kModuleDirUnreadable;
  if (found == 0) unpack_modules(module_dir, share_dir);
  return upd_check_installed_modules(module_dir, kernel_is_64bit());
}

void module_files_report() {
  if (g_cut_install.text.empty()) return;
  event_log_printf(EVENT_TARGETS_WRITER, g_cut_install.cls, nullptr, "%s",
                   g_cut_install.text.c_str());
  g_cut_install = {};
}
