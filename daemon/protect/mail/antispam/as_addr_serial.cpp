// Writing and reading serialized address records.
#include "daemon/protect/mail/antispam/as_addr_serial.h"

#include <cstring>

namespace {

// Obfuscation only: the same fixed bytes for writer and reader.
const u8 kScrambleKey[16] = {0x5A, 0xC3, 0x1E, 0x97, 0x6B, 0x2D, 0xF0, 0x48,
                             0x83, 0x3C, 0xE5, 0x71, 0x0F, 0xB6, 0x9A, 0x24};

// For single bytes the XOR undoes itself, so forward makes no difference: 0x61 becomes 0x3B and
// then 0x61 again. The key restarts with each call, so a record can be read on its own.
void Scramble(u8 *chars, u32 count, bool wide, bool forward) {
  if (!wide) {
    for (u32 i = 0; i < count; i++) chars[i] ^= kScrambleKey[i % 16];
    return;
  }
  for (u32 i = 0; i < count; i++) {
    u8 *c = chars + 2 * i;
    if (forward) {
      // The second byte is mixed with the plain first byte, so that one is saved before it is
      // overwritten. Going back, the first byte is restored before it is used.
      u8 low = c[0];
      c[0] = static_cast<u8>(low ^ kScrambleKey[i % 16]);
      c[1] = static_cast<u8>(c[1] ^ low ^ kScrambleKey[(i + 1) % 16]);
    } else {
      c[0] = static_cast<u8>(c[0] ^ kScrambleKey[i % 16]);
      c[1] = static_cast<u8>(c[1] ^ c[0] ^ kScrambleKey[(i + 1) % 16]);
    }
  }
}

u32 CharCount(const AsAddr *record) {
  return u32{record->name_length} + record->local_length + record->domain_length;
}

}  // namespace

u32 SerializedSize(const AsAddr *record, bool valued) {
  return SerialHeaderSize(valued) + CharCount(record);
}

u32 WriteSerialized(const AsAddr *record, bool valued, bool scramble, u8 *out) {
  // The bit is set or cleared to suit this output, whatever the record itself carries.
  u16 flags = static_cast<u16>(scramble ? record->flags | AS_ADDR_SCRAMBLED
                                        : record->flags & ~AS_ADDR_SCRAMBLED);
  u8 *at = out;
  *at++ = static_cast<u8>(flags);
  *at++ = static_cast<u8>(flags >> 8);
  if (valued)
    for (int shift = 0; shift < 32; shift += 8) *at++ = static_cast<u8>(record->sequence >> shift);
  *at++ = record->name_length;
  *at++ = record->local_length;
  *at++ = record->domain_length;
  u32 count = CharCount(record);
  // One copy takes all three strings, so they must lie in a row from name() on, zeros included.
  memcpy(at, record->name(), count);
  if (scramble) Scramble(at, count, false, true);
  return static_cast<u32>(at - out) + count;
}

u32 ReadSerialized(u8 *buffer, u32 size, bool valued, AsSerialRecord *record) {
  u32 header = SerialHeaderSize(valued);
  if (size < header) return 0;
  u16 flags = static_cast<u16>(buffer[0] | buffer[1] << 8);
  u32 sequence = 0;
  if (valued)
    for (int i = 0; i < 4; i++) sequence |= u32{buffer[2 + i]} << (8 * i);
  // The lengths are the last three header bytes in both forms.
  const u8 *lengths = buffer + header - 3;
  if (!lengths[0] || !lengths[1] || !lengths[2]) return 0;
  bool wide = flags & AS_ADDR_WIDE;
  u32 count = u32{lengths[0]} + lengths[1] + lengths[2];
  u32 total = header + count * (wide ? 2 : 1);
  // Tested before unscrambling, so an incomplete record stays untouched in the buffer.
  if (total > size) return 0;
  u8 *chars = buffer + header;
  // The bit is cleared in the buffer too; otherwise reading these bytes again would scramble them.
  if (flags & AS_ADDR_SCRAMBLED) {
    Scramble(chars, count, wide, false);
    flags &= static_cast<u16>(~AS_ADDR_SCRAMBLED);
    buffer[0] = static_cast<u8>(flags);
    buffer[1] = static_cast<u8>(flags >> 8);
  }
  u32 unit = wide ? 2 : 1, offset = 0;
  // Each string must end in a zero character, both bytes for wide ones.
  for (int i = 0; i < 3; i++) {
    offset += lengths[i] * unit;
    for (u32 b = 0; b < unit; b++)
      if (chars[offset - unit + b] != 0) return 0;
  }
  record->flags = flags;
  record->sequence = sequence;
  // Wide records keep null ranges, but their size is still returned so the caller can step past
  // them.
  record->name = record->local = record->domain = {nullptr, nullptr};
  if (!wide) {
    const char *text = reinterpret_cast<const char *>(chars);
    record->name = {text, text + lengths[0] - 1};
    text += lengths[0];
    record->local = {text, text + lengths[1] - 1};
    text += lengths[1];
    record->domain = {text, text + lengths[2] - 1};
  }
  return total;
}
