// Key hashes of the URL cache: SipHash-2-4 of a host or path text under a
// per-process random key, so that nobody outside can construct a host
// whose key collides with another site's and inherits its categories.
#pragma once

#include <string>

#include "platform/types.h"

u64 url_key_hash(const std::string &text);
// Replaces the process's key (tests fix it to get known orders).
void url_key_set(const u8 key[16]);
// SipHash-2-4 of len bytes under key.
u64 siphash24(const u8 key[16], const void *data, size_t len);
