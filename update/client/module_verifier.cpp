// Accepting packages by signature and module files through the engine.
#include "update/client/module_verifier.h"

#include "update/client/update_package.h"

CModuleVerifier::~CModuleVerifier() {
  if (engine_) upd_engine_ops()->unload(engine_);
}

bool CModuleVerifier::Open(const char *module_dir) {
  const UpdateEngineOps *ops = upd_engine_ops();
  // An engine already loaded is kept and gives true, whatever folder is named now; with none
  // loaded, a null engine table or null folder gives false.
  if (engine_ || !ops || !module_dir) return engine_ != nullptr;
  engine_ = ops->load(module_dir, nullptr);
  return engine_ != nullptr;
}

bool CModuleVerifier::Verify(const _COMPONENT_INFO &record) {
  if (record.flags & COMPONENT_MODULE_FILE) {
    if (!engine_) return false;
    u64 handle = 0;
    // Opening is the whole test, so the handle is closed again at once.
    if (upd_engine_ops()->open_file(engine_, record.file.c_str(), &handle) != 0) return false;
    upd_engine_ops()->close_file(engine_, handle);
    return true;
  }
  // This path does not touch engine_, so packages can be checked without a successful Open.
  return update_package_unpack(record.file.c_str(), UPDATE_PACKAGE_CHECK_ONLY, nullptr, 0, 0) == 0;
}
