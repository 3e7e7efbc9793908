// Big- and little-endian loads and stores of 32- and 64-bit words.
#pragma once

#include <cstring>

#include "platform/types.h"

// Copying with memcpy allows an unaligned p. The swap relies on a little-endian host: bytes 01 02
// 03 04 give 0x01020304.
inline u32 load_be32(const u8 *p) {
  u32 v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline u64 load_be64(const u8 *p) {
  u64 v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void store_be32(u8 *p, u32 v) {
  v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
}
inline void store_be64(u8 *p, u64 v) {
  v = __builtin_bswap64(v);
  memcpy(p, &v, 8);
}
// No swap is needed, on the same little-endian assumption.
inline u32 load_le32(const u8 *p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}
inline void store_le32(u8 *p, u32 v) { memcpy(p, &v, 4); }
