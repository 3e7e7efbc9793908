// Letting go of secrets (passwords, keys, texts that carry them) without
// leaving their bytes in freed memory. The overwrite is one the compiler
// keeps even though nothing reads the memory again.
#pragma once

#include <cstddef>
#include <string>

// Overwrites a secret's bytes before the string lets them go; leaves it empty.
void wipe_string(std::string *secret);
// Overwrites a NUL-terminated heap text, then frees it (none: nothing).
void free_wiped(char *text);
// Overwrites size bytes of a heap block, then frees it (none: nothing).
void free_wiped(void *block, size_t size);
