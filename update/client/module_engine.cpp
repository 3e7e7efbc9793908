// The slot of the engine operations on module files.
#include "update/client/module_engine.h"

#include <atomic>

namespace {
std::atomic<const UpdateEngineOps *> engine_ops{nullptr};
}  // namespace

void upd_set_engine_ops(const UpdateEngineOps *ops) { engine_ops.store(ops); }

const UpdateEngineOps *upd_engine_ops() { return engine_ops.load(); }
