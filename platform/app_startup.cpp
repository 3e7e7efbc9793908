// Common process start-up.
#include "platform/app_startup.h"

#include <clocale>
#include <cstdlib>

#include "platform/crash_dump.h"
#include "platform/daemon_globals.h"
#include "platform/eapi.h"
#include "platform/event_log.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/module_wrappers.h"
#include "platform/qor_file.h"
#include "platform/qor_init.h"
#include "platform/strformat.h"

namespace {

enum : u64 { kIpcVersion = 0x10205 };

// Static because uu_daemon_filename keeps pointing here after app_startup has returned.
char g_daemon_path[1024];

// The install asks for crash dumps with '1' or '2' in "info/bp".
bool crash_dumps_flagged(const install_dirs *dirs) {
  char path[1024];
  StrPrintf(path, sizeof path, "%s/info/bp", dirs->slot[INSTALL_DIR_EETC]);
  _qor_file_t_ *f = qor_file_open(path, nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (!f) return false;
  char flag = 0;
  // Only the first byte counts: "2\n" is a yes, "x1" is not. An empty file reads 0 bytes and
  // counts as no, like a missing one.
  const bool set = qor_file_read(f, &flag, 1) == 1 && (flag == '1' || flag == '2');
  qor_file_close(f);
  return set;
}

void create_module_wrappers(const char *dir, const char *fallback_dir) {
  const module_wrapper_hooks *hooks = module_wrappers_get();
  // Without registered hooks no wrappers are created, and start-up carries on.
  if (!hooks) return;
  hooks->translator_create(dir, fallback_dir);
  hooks->confeng_create(dir, fallback_dir);
  hooks->pelar_create(dir, fallback_dir);
}

void fini_at_exit() { qor_fini(); }

}  // namespace

void app_startup(const char *program, int set_locale, int crash_dumps, const char *root,
                 const char *module_dir, int flags) {
  if (root && !*root) root = nullptr;
  event_log_init();
  // May be null, and start-up still goes on: the steps that need a directory are skipped or get
  // null.
  install_dirs *dirs = install_dirs_get(1, root);
  if (dirs && crash_dumps_flagged(dirs) && crash_dumps) crash_dump_setup(program, dirs);
  if (set_locale) setlocale(LC_ALL, "");
  // The last argument 0 keeps a TMPDIR that is already set.
  if (const char *tmp = getenv("ZORVS_TMPDIR")) setenv("TMPDIR", tmp, 0);
  qor_init();
  // Exit handlers run in reverse order, so qor_fini runs before those registered earlier.
  atexit(fini_at_exit);
  uu_check_version = kIpcVersion;
  if (dirs) {
    char info[1024];
    StrPrintf(g_daemon_path, sizeof g_daemon_path, "%s/trov_daemon", dirs->slot[INSTALL_DIR_SBIN]);
    uu_daemon_filename = g_daemon_path;
    StrPrintf(info, sizeof info, "%s/info", dirs->slot[INSTALL_DIR_EETC]);
    install_type_init(dirs->slot[INSTALL_DIR_ELOCALE], info, nullptr, flags);
  } else {
    install_type_init(nullptr, nullptr, nullptr, 0);
  }
  eapi_install_callbacks();
  if (const module_wrapper_hooks *hooks = module_wrappers_get())
    zorvs_app_pelar_update_module_list = hooks->pelar_update_module_list;
  // An explicit module_dir works even without a table, then with a null fallback. With neither of
  // them, no wrapper is created.
  if (module_dir)
    create_module_wrappers(module_dir, dirs ? dirs->slot[INSTALL_DIR_ELIB] : nullptr);
  else if (dirs)
    create_module_wrappers(dirs->slot[INSTALL_DIR_EBASE], dirs->slot[INSTALL_DIR_ELIB]);
}
