// Signing, verification and the key form of the scan-cache datagrams.
#include "scache/protocol.h"

#include <cstring>

#include "platform/charset.h"

namespace ScanCache {

void SigningKey::Set(const u8 *bytes, size_t length) {
  hmac_sha1_wipe(&state_);
  hmac_sha1_init(&state_, bytes, length);
  length_ = length;
}

void SigningKey::Sign(u8 *datagram, size_t length) const {
  hmac_sha1_compute(&state_, datagram, length - kSignatureSize, datagram + length - kSignatureSize,
                    kSignatureSize);
}

bool SigningKey::Verify(const u8 *datagram, size_t length) const {
  u8 mac[kSignatureSize];
  hmac_sha1_compute(&state_, datagram, length - kSignatureSize, mac, sizeof mac);
  const u8 *given = datagram + length - kSignatureSize;
  u8 difference = 0;
  for (size_t i = 0; i < kSignatureSize; ++i) difference |= mac[i] ^ given[i];
  return difference == 0;
}

size_t KeyBytesFromText(const char *text, u8 *out, size_t out_size) {
  const size_t length = strlen(text);
  if (length == 0) return 0;
  void *end = StrConvert("UTF-8", "UTF-16LE", text, length, out, out_size, 1);
  return static_cast<size_t>(static_cast<u8 *>(end) - out);
}

}  // namespace ScanCache
