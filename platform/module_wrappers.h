// Process-wide wrappers of the translation, configuration-engine and
// module-list modules. Until the engine host can load modules, a wrapper only
// records where its module lives; every user copes with a module that is not
// there.
#pragma once

enum : int {
  MODULE_ID_TRANSLATOR = 18,
  MODULE_ID_PELAR = 30,  // module list
  MODULE_ID_CONFENG = 38,
};

// Install the wrapper of each module for module_dir, with fallback_dir tried
// when loading from module_dir fails; a later call replaces the wrapper.
// Meant for start-up, before other threads look at the wrappers.
void translator_module_create(const char *module_dir, const char *fallback_dir);
void confeng_module_create(const char *module_dir, const char *fallback_dir);
void pelar_module_create(const char *module_dir, const char *fallback_dir);

// The directories of the installed wrapper of a module; false when none was
// created. Either directory may be NULL.
bool module_wrapper_dirs(int module_id, const char **module_dir, const char **fallback_dir);
