// Byte-order reversal.
#pragma once

#include "platform/types.h"

// The value with its four bytes in reverse order.
constexpr u32 bswap32(u32 value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}
