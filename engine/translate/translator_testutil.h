// For tests that read texts through our signed translation module: loads it
// from a module directory and makes it the process's translator.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "engine/host/engine_instance.h"
#include "engine/translate/translator.h"

namespace translator_test {

// modules ends in '/'; modmapdir receives the module mappings. The loaded
// instance, or none when the build wrote no signed loader image there.
inline _t_zorvs_scanner_ *attach(const std::string &modules, const char *modmapdir) {
  setenv("MODMAPDIR", modmapdir, 1);
  if (access((modules + "zm000_64.dat").c_str(), R_OK) != 0) return nullptr;
  EngineInitParams *params = engine_init_params_create();
  snprintf(params->dirs[0], sizeof params->dirs[0], "%s", modules.c_str());
  _t_zorvs_scanner_ *instance = engine_instance_create_default(params, kEngineBitTranslator);
  engine_init_params_free(params);
  if (!instance || engine_reload_modules(instance) != 0) abort();
  translator_module_attach(instance);
  return instance;
}

// Undoes attach; nothing for none.
inline void detach(_t_zorvs_scanner_ *instance) {
  if (!instance) return;
  translator_install(nullptr);
  engine_instance_destroy(instance);
}

}  // namespace translator_test
