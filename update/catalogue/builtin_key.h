// The built-in catalogue public key, generated at build time from the
// build's key (or the one a CMake option names); only public numbers.
#pragma once

#include "platform/types.h"

extern const u8 keydata0[128];  // p
extern const u8 keydata1[20];   // q
extern const u8 keydata2[128];  // g
extern const u8 keydata3[128];  // y
extern const u8 keydata_id[8];  // issuer key id in signatures
