// Little-endian fields of the packed session headers.
#pragma once

#include "platform/types.h"

// Writes and reads 16- and 32-bit header fields byte by byte, so host byte order and alignment do
// not matter (0x1234 is stored as 0x34, 0x12), and gives the header sizes, which leave out the two
// marker bytes.
inline void PutU16(u8 *at, u16 value) {
  at[0] = static_cast<u8>(value);
  at[1] = static_cast<u8>(value >> 8);
}

inline void PutU32(u8 *at, u32 value) {
  for (int i = 0; i < 4; i++) at[i] = static_cast<u8>(value >> (8 * i));
}

inline u16 GetU16(const u8 *at) { return static_cast<u16>(at[0] | at[1] << 8); }

inline u32 GetU32(const u8 *at) {
  return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 |
         static_cast<u32>(at[2]) << 16 | static_cast<u32>(at[3]) << 24;
}

constexpr int REQUEST_HEADER_BASIC = 10;
constexpr int REQUEST_HEADER_EXTENDED = 18;
constexpr int REPLY_HEADER_BASIC = 6;
constexpr int REPLY_HEADER_EXTENDED = 16;
constexpr u32 BODY_COMPRESSED = 1;
