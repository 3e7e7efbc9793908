// For tests that run our signed modules: an engine instance loaded from the
// build's product module directory.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "engine/host/engine_instance.h"

namespace engine_test {

// The modules of the kinds in mask, loaded from modules (ending in '/')
// with their mappings under modmapdir: the instance, or none when the build
// wrote no signed loader image there. A non-empty quarantine names the
// quarantine directory. Ends the process when the image is there but does
// not load.
inline _t_zorvs_scanner_ *load_product_engine(const char *modmapdir, const std::string &modules,
                                              u32 mask, const std::string &quarantine = "") {
  setenv("MODMAPDIR", modmapdir, 1);
  if (access((modules + "zm000_64.dat").c_str(), R_OK) != 0) return nullptr;
  EngineInitParams *params = engine_init_params_create();
  snprintf(params->dirs[0], sizeof params->dirs[0], "%s", modules.c_str());
  if (!quarantine.empty())
    snprintf(params->dirs[2], sizeof params->dirs[2], "%s", quarantine.c_str());
  _t_zorvs_scanner_ *instance = engine_instance_create_default(params, mask);
  engine_init_params_free(params);
  if (!instance || engine_reload_modules(instance) != 0) abort();
  return instance;
}

}  // namespace engine_test
