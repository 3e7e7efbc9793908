// Keyless, reversible byte scramblers that keep stored data from reading as
// plain text. They protect nothing; every program must use the same
// constants so that data scrambled by one reads back in another.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Per-byte transform in place: x -> ((x ^ K1) + K2) mod 256. Bytes are
// independent of each other, so any piece may be processed at any offset.
// Returns len.
size_t ScrambleBuffer(u8 *buf, size_t len);
// The inverse in place: y -> ((y - K2) mod 256) ^ K1. Returns len.
size_t UnscrambleBuffer(u8 *buf, size_t len);

// XORs buf in place with the keystream bytes of the absolute positions
// position .. position + len - 1. The keystream depends only on the position,
// so a second call with the same position restores the data and a caller may
// work in pieces by passing each piece's offset.
void XorScrambleBuffer(void *buf, u64 position, size_t len);
