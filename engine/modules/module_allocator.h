// The allocator table the host puts into every string it hands a module:
// the module grows the string through it, and the host frees a grown
// string's block through it.
#pragma once

#include "modules/confeng/module_string.h"

extern const ModuleAllocator g_module_allocator;
