// For tests that read texts through our signed translation module: loads it
// from a module directory and makes it the process's translator.
#pragma once

#include <string>

#include "engine/host/engine_instance.h"
#include "engine/host/product_engine_testutil.h"
#include "engine/translate/translator.h"

namespace translator_test {

// modules ends in '/'; modmapdir receives the module mappings. The loaded
// instance, or none when the build wrote no signed loader image there.
inline _t_zorvs_scanner_ *attach(const std::string &modules, const char *modmapdir) {
  _t_zorvs_scanner_ *instance =
      engine_test::load_product_engine(modmapdir, modules, kEngineBitTranslator);
  if (instance) translator_module_attach(instance);
  return instance;
}

// Undoes attach; nothing for none.
inline void detach(_t_zorvs_scanner_ *instance) {
  if (!instance) return;
  translator_install(nullptr);
  engine_instance_destroy(instance);
}

}  // namespace translator_test
