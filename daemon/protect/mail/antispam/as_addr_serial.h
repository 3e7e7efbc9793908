// The serialized form of address records: little-endian flags, the
// sequence value in the valued form, three lengths and the characters with
// their zeros, optionally scrambled. The scrambling is obfuscation only: its
// key is fixed and public in this source, so it protects nothing.
#pragma once

#include "daemon/protect/mail/antispam/as_addr.h"
#include "platform/types.h"

// Bytes of the fixed part: 5 plain, 9 valued.
inline u32 SerialHeaderSize(bool valued) { return valued ? 9 : 5; }
u32 SerializedSize(const AsAddr *record, bool valued);
// Writes one record at out (SerializedSize bytes); returns that size.
u32 WriteSerialized(const AsAddr *record, bool valued, bool scramble, u8 *out);

struct AsSerialRecord {
  u16 flags;
  u32 sequence;
  AsRange name, local, domain;  // one-byte characters only; none for wide records
};

// Reads the record at buffer: 0 when it is incomplete (lengths of 0, bytes
// missing) or a text lacks its zero; otherwise its size. A scrambled record
// is unscrambled in place and its scramble bit cleared.
u32 ReadSerialized(u8 *buffer, u32 size, bool valued, AsSerialRecord *record);
