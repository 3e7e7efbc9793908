// The recorded module wrappers.
#include "platform/module_wrappers.h"

#include <cstdlib>

#include "platform/proc_utils.h"

namespace {

struct wrapper {
  int module_id;
  bool created;
  char *dir;
  char *fallback_dir;
};

wrapper g_wrappers[] = {
    {MODULE_ID_TRANSLATOR, false, nullptr, nullptr},
    {MODULE_ID_PELAR, false, nullptr, nullptr},
    {MODULE_ID_CONFENG, false, nullptr, nullptr},
};

wrapper *find(int module_id) {
  for (wrapper &w : g_wrappers)
    if (w.module_id == module_id) return &w;
  return nullptr;
}

void create(int module_id, const char *dir, const char *fallback_dir) {
  wrapper *w = find(module_id);
  free(w->dir);
  free(w->fallback_dir);
  w->dir = strdup_or_abort(dir);
  w->fallback_dir = strdup_or_abort(fallback_dir);
  w->created = true;
}

}  // namespace

void translator_module_create(const char *dir, const char *fallback_dir) {
  create(MODULE_ID_TRANSLATOR, dir, fallback_dir);
}

void confeng_module_create(const char *dir, const char *fallback_dir) {
  create(MODULE_ID_CONFENG, dir, fallback_dir);
}

void pelar_module_create(const char *dir, const char *fallback_dir) {
  create(MODULE_ID_PELAR, dir, fallback_dir);
}

bool module_wrapper_dirs(int module_id, const char **dir, const char **fallback_dir) {
  const wrapper *w = find(module_id);
  if (!w || !w->created) return false;
  if (dir) *dir = w->dir;
  if (fallback_dir) *fallback_dir = w->fallback_dir;
  return true;
}
