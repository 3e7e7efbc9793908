// Arbitrary bytes as serialized address records: plain records through
// AsAddrList::LoadFromBuffer, valued ones through AsAddrArray::LoadValued,
// then a serialized round trip of what was loaded.
#include <vector>

#include "daemon/protect/mail/antispam/as_addr_list.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  std::vector<u8> plain(data, data + size), valued(data, data + size);
  AsAddrList list(false, size % 2 == 1, size % 3 == 1);
  u32 left = static_cast<u32>(size);
  list.LoadFromBuffer(plain.data(), &left, nullptr, nullptr);
  if (left > size) __builtin_trap();
  AsAddrArray array;
  array.SetSize(8);
  u32 remaining = 0;
  array.LoadValued(valued.data(), static_cast<u32>(size), 0, 7, size % 5 == 0, &remaining);
  if (remaining > size) __builtin_trap();
  long last = static_cast<long>(list.Count()) - 1;
  if (last < 0) return 0;
  u32 needed = 0;
  list.Serialize(true, 0, &last, nullptr, &needed, false);
  std::vector<u8> out(needed);
  u32 out_size = needed;
  last = static_cast<long>(list.Count()) - 1;
  if (!list.Serialize(true, 0, &last, out.data(), &out_size, true) || out_size != needed)
    __builtin_trap();
  return 0;
}
