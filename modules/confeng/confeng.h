// The configuration-engine companion (module kind 38): the entries the
// loader image calls, answering the operations of confeng_records.h over one
// settings store per process. The store lives in the configuration
// directory of the install whose module directory the companion was opened
// from; operations carry no handle, so the state is the process's.
#pragma once

#include <string>

#include "modules/confeng/confeng_records.h"

extern "C" {
uint32_t MODULE_ABI module_companion_open(uint32_t kind, uint32_t flags,
                                          const uint16_t *module_dir, HostCallback callback,
                                          void **handle_out);
uint32_t MODULE_ABI module_companion_operation(uint32_t code, __builtin_ms_va_list args);
}

// The configuration directory of the install whose module directory (with or
// without its trailing separator) is module_dir: "" when it is not one of
// the install's module directories.
std::string confeng_config_dir(const std::string &module_dir);
