// AsAddrArray: an owning array of address records, filled in bulk from
// valued-form records.
#include "daemon/protect/mail/antispam/as_addr.h"
#include "daemon/protect/mail/antispam/as_addr_serial.h"
#include "daemon/protect/mail/antispam/as_result.h"

AsAddrArray::~AsAddrArray() {
  for (long i = 0; i < GetSize(); i++) FreeAddr((*this)[i]);
}

bool AsAddrArray::LoadValued(u8 *buffer, u32 size, long first, long last, bool replace,
                             u32 *remaining) {
  u32 at = 0;
  try {
    for (long slot = first < 0 ? 0 : first; slot <= last && slot < GetSize(); slot++) {
      AsSerialRecord record;
      u32 n = ReadSerialized(buffer + at, size - at, true, &record);
      if (n == 0) break;
      at += n;
      AsAddr *&held = (*this)[slot];
      // Two-byte records have no one-byte form: their slot stays as it is.
      if ((record.flags & AS_ADDR_WIDE) || (held && !replace)) continue;
      AsAddr *made = MakeAddr(record.name, record.local, record.domain, record.flags, record.sequence);
      FreeAddr(held);
      held = made;
    }
  } catch (const AS_result &) {
    *remaining = size - at;
    return false;
  }
  *remaining = size - at;
  return at == size;
}
