// The installed module-wrapper creators.
#include "platform/module_wrappers.h"

#include <atomic>

namespace {

// Null until module_wrappers_set runs; being atomic, the pointer can be set and read from
// different threads.
std::atomic<const module_wrapper_hooks *> installed{nullptr};

}  // namespace

void module_wrappers_set(const module_wrapper_hooks *hooks) { installed.store(hooks); }

const module_wrapper_hooks *module_wrappers_get() { return installed.load(); }
