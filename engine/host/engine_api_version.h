// The engine API version this host announces: to modules that ask through
// api_callback, to the update client and in the scanner's start-up line.
#pragma once

#include "platform/types.h"

// "1.2.5".
const char *engine_api_version();
// The same version as four 16-bit words: 1, 2, 5, 0.
const u16 *engine_api_version_words();
