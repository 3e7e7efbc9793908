// Signing, verification and the key form of the scan-cache datagrams.
#include "scache/protocol.h"

#include <cstring>

#include "platform/charset.h"

namespace ScanCache {

namespace {

// Datagrams hashed per call of the many-message MAC (a batch read holds 64).
constexpr size_t kManyAtOnce = 64;

}  // namespace

void SigningKey::Set(const u8 *bytes, size_t length) {
  hmac_sha1_wipe(&state_);
  hmac_sha1_init(&state_, bytes, length);
  length_ = length;
}

// length must be at least 20, as the subtraction is unsigned. A 42-byte search request has bytes 0
// to 21 hashed and the MAC written to bytes 22 to 41.
void SigningKey::Sign(u8 *datagram, size_t length) const {
  hmac_sha1_compute(&state_, datagram, length - kSignatureSize, datagram + length - kSignatureSize,
                    kSignatureSize);
}

bool SigningKey::Verify(const u8 *datagram, size_t length) const {
  u8 mac[kSignatureSize];
  hmac_sha1_compute(&state_, datagram, length - kSignatureSize, mac, sizeof mac);
  return Carries(datagram, length, mac);
}

void SigningKey::MacMany(const u8 *const datagrams[], const size_t lengths[], size_t count,
                         u8 (*macs)[kSignatureSize]) const {
  // The many-message call writes whole digests into rows of kSignatureSize bytes, so the two sizes
  // must agree.
  static_assert(kSignatureSize == SHA1_DIGEST_SIZE, "a signature is a whole MAC");
  size_t signed_lengths[kManyAtOnce];
  // Works in chunks that fit signed_lengths: 150 datagrams go as 64, 64 and 22.
  for (size_t done = 0; done < count; done += kManyAtOnce) {
    const size_t n = count - done < kManyAtOnce ? count - done : kManyAtOnce;
    for (size_t i = 0; i < n; ++i) signed_lengths[i] = lengths[done + i] - kSignatureSize;
    hmac_sha1_compute_many(&state_, datagrams + done, signed_lengths, n, macs + done);
  }
}

void SigningKey::SignMany(u8 *const datagrams[], const size_t lengths[], size_t count) const {
  u8 macs[kManyAtOnce][kSignatureSize];
  for (size_t done = 0; done < count; done += kManyAtOnce) {
    const size_t n = count - done < kManyAtOnce ? count - done : kManyAtOnce;
    // n is at most 64, so MacMany makes a single pass and macs has a row for each datagram.
    MacMany(datagrams + done, lengths + done, n, macs);
    for (size_t i = 0; i < n; ++i) {
      memcpy(datagrams[done + i] + lengths[done + i] - kSignatureSize, macs[i], kSignatureSize);
    }
  }
}

bool SigningKey::Carries(const u8 *datagram, size_t length, const u8 *mac) {
  const u8 *given = datagram + length - kSignatureSize;
  u8 difference = 0;
  // Differing bytes leave a bit set in the OR, and the loop has no early exit that would tell how
  // many bytes matched.
  for (size_t i = 0; i < kSignatureSize; ++i) difference |= mac[i] ^ given[i];
  return difference == 0;
}

size_t KeyBytesFromText(const char *text, u8 *out, size_t out_size) {
  const size_t length = strlen(text);
  // An empty text returns before out is used, so out may be null, as the data() of an empty vector
  // can be.
  if (length == 0) return 0;
  void *end = StrConvert("UTF-8", "UTF-16LE", text, length, out, out_size, 1);
  return static_cast<size_t>(static_cast<u8 *>(end) - out);
}

}  // namespace ScanCache
