// The SHA-256 block functions behind sha256_transform: the portable one and
// the one using the processor's SHA extensions, chosen once at run time.
#pragma once

#include <cstddef>

#include "platform/types.h"

extern const u32 kSha256K[64];

void sha256_blocks_portable(u32 h[8], const u8 *blocks, size_t count);
// Only where sha256_hw_supported() is true.
void sha256_blocks_hw(u32 h[8], const u8 *blocks, size_t count);
bool sha256_hw_supported();
