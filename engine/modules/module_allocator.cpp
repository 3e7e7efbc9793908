// The allocator table: the non-throwing new and delete in the module
// convention.
#include "engine/modules/module_allocator.h"

#include <new>

namespace {

void *MODULE_ABI module_allocate(uint64_t size) { return ::operator new(size, std::nothrow); }
void MODULE_ABI module_release(void *block) { ::operator delete(block); }

}  // namespace

const ModuleAllocator g_module_allocator = {nullptr, module_allocate, module_release};
