// FNV-1a hashes, started from the caller's value.
#pragma once

#include <cstddef>

#include "platform/types.h"

constexpr u64 FNV1A_64_OFFSET_BASIS = 0xCBF29CE484222325ull;
constexpr u64 FNV1A_32_OFFSET_BASIS = 0x811C9DC5ull;

// FNV-1a 64 (prime 0x100000001B3); no data returns start.
u64 fnv1a_64(const void *data, size_t length, u64 start);
// FNV-1a with the 32-bit prime in 64-bit arithmetic: the low 32 bits are the
// FNV-1a 32 hash. No data returns start.
u64 fnv1a_32(const void *data, size_t length, u64 start);
