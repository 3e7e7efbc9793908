// Table-driven CRC-16 (polynomial 0x1021, MSB first), one byte per step.
#include "platform/crc16.h"

namespace {

// Computes a CRC-16 with one table lookup per input byte. The table is built at compile time, each
// entry being what eight shift steps leave of one byte value, so no setup call is needed.
constexpr u16 crc16_entry(u32 index) {
  u32 value = index << 8;
  for (int bit = 0; bit < 8; ++bit) value = (value & 0x8000) ? (value << 1) ^ 0x1021u : value << 1;
  return static_cast<u16>(value);
}

#define CRC_E(n) crc16_entry(n)
#define CRC_R4(n) CRC_E(n), CRC_E(n + 1), CRC_E(n + 2), CRC_E(n + 3)
#define CRC_R16(n) CRC_R4(n), CRC_R4(n + 4), CRC_R4(n + 8), CRC_R4(n + 12)
#define CRC_R64(n) CRC_R16(n), CRC_R16(n + 16), CRC_R16(n + 32), CRC_R16(n + 48)

constexpr u16 crc16tab[256] = {CRC_R64(0), CRC_R64(64), CRC_R64(128), CRC_R64(192)};

}  // namespace

u16 crc16_update(const void *data, size_t length, u16 crc) {
  const u8 *bytes = static_cast<const u8 *>(data);
  for (size_t i = 0; i < length; ++i) {
    // Promotion to int lets the shift grow past 16 bits, so the cast is needed. From crc 0, byte
    // 0x01 picks entry 1 and gives 0x1021.
    crc = static_cast<u16>((crc << 8) ^ crc16tab[((crc >> 8) ^ bytes[i]) & 0xFF]);
  }
  return crc;
}
