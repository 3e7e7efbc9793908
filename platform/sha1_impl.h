// The SHA-1 block functions behind sha1_update and sha1_final: the portable
// one and the one using the processor's SHA extensions, chosen once at run
// time.
#pragma once

#include <cstddef>

#include "platform/types.h"

void sha1_blocks_portable(u32 h[5], const u8 *blocks, size_t count);
// Only where sha1_hw_supported() is true.
void sha1_blocks_hw(u32 h[5], const u8 *blocks, size_t count);
bool sha1_hw_supported();
