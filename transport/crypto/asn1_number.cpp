// strtol-style number parsing with explicit result codes.
#include "transport/crypto/asn1_number.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Fixed numbers keep the result codes independent of the platform's own errno values.
constexpr int kInvalid = 22;  // EINVAL
constexpr int kRange = 34;    // ERANGE

}  // namespace

int asn1_strtoll(const char *text, char **end, int base, i64 *out) {
  if (!text || !out || base < 0 || base == 1 || base > 36) return kInvalid;
  // strtoll reports overflow only through errno, so errno is cleared first and the caller's value
  // put back afterwards.
  int saved = errno;
  errno = 0;
  char *stop;
  long long value = strtoll(text, &stop, base);
  int rc = errno == ERANGE ? kRange : 0;
  errno = saved;
  if (end) *end = stop;
  *out = value;
  return rc;
}

// Parses in 64 bits, then clamps. "2147483648" fits an i64, so the range result comes from the
// comparison here. A 64-bit overflow arrives already clamped and ends in the same branches.
int asn1_strtol(const char *text, char **end, int base, i32 *out) {
  if (!out) return kInvalid;
  i64 value;
  int rc = asn1_strtoll(text, end, base, &value);
  // On kInvalid value was never written, so it must not be read.
  if (rc == kInvalid) return rc;
  if (value > INT32_MAX) {
    *out = INT32_MAX;
    return kRange;
  }
  if (value < INT32_MIN) {
    *out = INT32_MIN;
    return kRange;
  }
  *out = static_cast<i32>(value);
  return rc;
}

bool asn1_decimal_to_byte(const char *text, u8 *out) {
  i64 value;
  if (!out || asn1_strtoll(text, nullptr, 10, &value) != 0 || value < 0 || value > 255) return false;
  *out = static_cast<u8>(value);
  return true;
}

bool asn1_decimal_to_i64(const char *text, i64 *out) {
  return out && asn1_strtoll(text, nullptr, 10, out) == 0;
}
