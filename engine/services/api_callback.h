// The single host function engine modules call for every service: a
// service number and the service's arguments, in the modules' calling
// convention (Microsoft x64). With bit 31 of the id set, the one variadic
// argument is instead the address of a block of 8-byte argument slots laid
// out exactly as the plain call's arguments.
#pragma once

#include "platform/types.h"

constexpr u32 kApiPackedArguments = 0x80000000u;

// Exported from every program under its C++ name, for loaded engine code.
__attribute__((ms_abi)) unsigned int api_callback(unsigned int id, ...);

// The entry as modules hold it.
using EngineApiCallback = unsigned int(__attribute__((ms_abi)) *)(unsigned int id, ...);
