// The creators of the process's translation, configuration-engine and
// module-list wrappers. The wrappers live in the engine host, which the
// platform does not link: a program that uses them installs their creators
// here before app_startup, and start-up calls them.
#pragma once

#include "platform/types.h"

struct module_wrapper_hooks {
  // (module directory, alternate module directory); a later call replaces
  // the wrapper.
  void (*translator_create)(const char *dir, const char *alt_dir);
  void (*confeng_create)(const char *dir, const char *alt_dir);
  void (*pelar_create)(const char *dir, const char *alt_dir);
  // What start-up stores in zorvs_app_pelar_update_module_list.
  u32 (*pelar_update_module_list)(void *list);
};

// hooks must live as long as the process; none removes them.
void module_wrappers_set(const module_wrapper_hooks *hooks);
// The installed hooks, or none.
const module_wrapper_hooks *module_wrappers_get();
