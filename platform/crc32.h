// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) with its exported table.
#pragma once

#include <cstddef>

#include "platform/types.h"

extern const u32 crc32tab[256];

// Continues the CRC over data. The running value is inverted on entry and
// the result on exit, so a chain of calls started from 0 over consecutive
// pieces equals one call over the whole.
u32 crc32_update(const void *data, size_t length, u32 crc);

// High half: crc32_update from the high half of crc over the first
// length / 2 bytes; low half: from the low half over the remaining bytes.
// Length 0 returns crc unchanged.
u64 crc32_halves(const void *data, size_t length, u64 crc);
