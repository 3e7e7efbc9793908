// Test support of web protection: our scanner module, with the kinds asked
// for, from the build's signed product modules through the real loader as
// the daemon's engine, and the record of the URL calls it received. Tests
// that include it carry the CONFENG_TEST_* definitions.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "daemon/scan/scanner_profiles.h"
#include "engine/host/engine_instance.h"

namespace web_test {

class ProductScanner {
 public:
  ProductScanner() = default;
  ProductScanner(const ProductScanner &) = delete;
  ProductScanner &operator=(const ProductScanner &) = delete;
  ~ProductScanner() {
    if (!instance_) return;
    ug_zorvs_scanner = nullptr;
    engine_instance_destroy(instance_);
  }

  // False when the build wrote no signed modules.
  bool Open(u32 kinds) {
    setenv("MODMAPDIR", CONFENG_TEST_MODMAPDIR, 1);
    const std::string dir = CONFENG_TEST_MODULE_DIR;
    if (access((dir + "zm000_64.dat").c_str(), R_OK) != 0) return false;
    EngineInitParams *params = engine_init_params_create();
    snprintf(params->dirs[0], sizeof params->dirs[0], "%s", dir.c_str());
    instance_ = engine_instance_create_default(params, kinds);
    engine_init_params_free(params);
    if (!instance_) return false;
    EXPECT_EQ(engine_reload_modules(instance_), 0);
    EXPECT_EQ(engine_instance_has(instance_, kinds), kinds);
    ug_zorvs_scanner = instance_;
    return true;
  }

 private:
  _t_zorvs_scanner_ *instance_ = nullptr;
};

// The loaded scanner module's own entry of that name.
template <typename Fn>
Fn scanner_entry(const char *name) {
  const std::string path = std::string(CONFENG_TEST_MODULE_DIR) + "scanner.so";
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!library) return nullptr;
  auto entry = reinterpret_cast<Fn>(dlsym(library, name));
  dlclose(library);
  return entry;
}

// The URL calls the module recorded, one per line.
inline std::string scanner_calls() {
  auto calls = scanner_entry<unsigned long (*)(char *, unsigned long)>("scanner_url_calls");
  if (!calls) return "(the scanner module is not loaded)";
  std::string out(calls(nullptr, 0), '\0');
  calls(out.data(), out.size());
  out.pop_back();
  return out;
}

// Those of them that start with word.
inline std::string calls_of(const std::string &word) {
  std::istringstream all(scanner_calls());
  std::string line, out;
  while (std::getline(all, line))
    if (line.compare(0, word.size(), word) == 0) out += line + "\n";
  return out;
}

inline void clear_scanner_calls() {
  if (auto clear = scanner_entry<void (*)()>("scanner_url_calls_clear")) clear();
}

}  // namespace web_test
