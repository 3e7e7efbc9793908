// Table-driven CRC-32, one byte per step.
#include "platform/crc32.h"

namespace {

// Computes a CRC-32 through a compile-time table, shifting right because the polynomial is
// reflected. The halves function runs the same update twice, packing two independent CRCs into one
// 64-bit value.
constexpr u32 crc32_entry(u32 index) {
  u32 value = index;
  for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
  return value;
}

}  // namespace

#define CRC_E(n) crc32_entry(n)
#define CRC_R4(n) CRC_E(n), CRC_E(n + 1), CRC_E(n + 2), CRC_E(n + 3)
#define CRC_R16(n) CRC_R4(n), CRC_R4(n + 4), CRC_R4(n + 8), CRC_R4(n + 12)
#define CRC_R64(n) CRC_R16(n), CRC_R16(n + 16), CRC_R16(n + 32), CRC_R16(n + 48)

extern const u32 crc32tab[256] = {CRC_R64(0), CRC_R64(64), CRC_R64(128), CRC_R64(192)};

u32 crc32_update(const void *data, size_t length, u32 crc) {
  const u8 *bytes = static_cast<const u8 *>(data);
  // Undoes the inversion made by the previous call's return, which is what lets calls be chained.
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ crc32tab[(crc ^ bytes[i]) & 0xFF];
  return ~crc;
}

u64 crc32_halves(const void *data, size_t length, u64 crc) {
  if (length == 0) return crc;
  const u8 *bytes = static_cast<const u8 *>(data);
  // An odd length gives the extra byte to the low half: 3 bytes split into 1 and 2.
  size_t half = length / 2;
  u64 high = crc32_update(bytes, half, static_cast<u32>(crc >> 32));
  u64 low = crc32_update(bytes + half, length - half, static_cast<u32>(crc));
  return (high << 32) | low;
}
