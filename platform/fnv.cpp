// FNV-1a: for each byte XOR, then multiply by the prime.
#include "platform/fnv.h"

namespace {

u64 fnv1a(const void *data, size_t length, u64 hash, u64 prime) {
  if (!data) return hash;
  const u8 *bytes = static_cast<const u8 *>(data);
  for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * prime;
  return hash;
}

}  // namespace

u64 fnv1a_64(const void *data, size_t length, u64 start) {
  return fnv1a(data, length, start, 0x100000001B3ull);
}

u64 fnv1a_32(const void *data, size_t length, u64 start) {
  return fnv1a(data, length, start, 0x01000193ull);
}
