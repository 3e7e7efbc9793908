// Why the calling thread's last import or write was refused, for the caller
// to read back through the export entry.
#pragma once

#include <cstddef>

constexpr size_t kRefusalSize = 512;

// The calling thread's refusal buffer (kRefusalSize bytes, a C string). It
// lives in a file of its own so that no compiler brings its thread-local
// access into the ms_abi entries: gcc's inline sequence there clobbers a
// register the entry still holds, and clang folds a thread-local's address
// out of any function of this file it sees every caller of.
char *confeng_last_refusal();
