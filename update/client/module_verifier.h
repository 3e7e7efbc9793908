// The check that a package or an installed module file may take part in
// an update: packages by their signature, module files by the engine.
#pragma once

#include "update/client/component_record.h"
#include "update/client/module_engine.h"

class CModuleVerifier {
 public:
  CModuleVerifier() = default;
  virtual ~CModuleVerifier();
  CModuleVerifier(const CModuleVerifier &) = delete;
  CModuleVerifier &operator=(const CModuleVerifier &) = delete;

  // Loads an engine from module_dir; false when none loads (module files
  // are then refused).
  bool Open(const char *module_dir);
  // A module file (0x4000) is accepted when the engine opens it; anything
  // else when it passes the package check with its signature.
  bool Verify(const _COMPONENT_INFO &record);

 private:
  UpdateEngine *engine_ = nullptr;
};
