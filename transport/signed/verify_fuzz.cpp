// verify_signed_data over arbitrary bytes, checking and locating.
#include <cstddef>
#include <cstdint>

#include "transport/signed/root_key.h"
#include "transport/signed/verify_signed.h"

// The first byte selects the mode: bit 0 locates only, bit 1 also passes the root keys as signers,
// so 3 does both. The rest is the message, at least one byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  MemoryInputStream source;
  source.SetBuffer(data + 1, size - 1, 0);
  BinaryInputStream in;
  in.SetInputStream(&source);
  static const u8 kRevoked[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const u8 *revoked_items[] = {kRevoked};
  const KeyIdList revoked{1, revoked_items};
  const i64 min_time = 1;
  u64 offset = 0, length = 0, created = 0;
  i64 matched = 0;
  const int result = verify_signed_data(
      &in, data[0] & 1, signed_root_keys(), (data[0] & 2) ? signed_root_keys() : nullptr, &revoked,
      signer_name_module(), &min_time, &offset, &length, &matched, &created);
  // A located payload lies inside the data.
  if ((result == 0 || result == 9) && offset + length > size - 1) __builtin_trap();
  return 0;
}
