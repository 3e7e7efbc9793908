// Wire format of the scan-cache datagrams and their signing. Every datagram
// ends with the HMAC-SHA1 of all bytes before it, keyed with the shared key.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "scache/hmac_sha1.h"

namespace ScanCache {

constexpr size_t kSignatureSize = 20;
constexpr size_t kRequestHeadSize = 22;  // version, type, key
constexpr size_t kSearchRecordSize = 22;
constexpr size_t kInsertRecordSize = 29;  // head, eb (BE u32), flags, extra
constexpr size_t kReplyBodySize = 27;     // key, eb (BE u32), flags, extra
constexpr size_t kReplySize = kReplyBodySize + kSignatureSize;
// Longest datagram read; the rest of a longer one is lost.
constexpr size_t kMaxDatagramSize = 104;

enum RequestType : u8 { kRequestSearch = 0, kRequestInsert = 1 };

// Replies are signed as requests are, and one whose key starts with the
// bytes of a request head would read as one. No request is sent with a
// reply's length, so a datagram of that length is never taken as a request.
constexpr bool HasReplyShape(size_t length) { return length == kReplySize; }

// The shared key in the form it is used: the padded-key states, and its
// length for messages. The secret is wiped whenever it is replaced or freed.
class SigningKey {
 public:
  SigningKey() { Set(nullptr, 0); }
  ~SigningKey() { hmac_sha1_wipe(&state_); }
  SigningKey(const SigningKey &) = delete;
  SigningKey &operator=(const SigningKey &) = delete;

  void Set(const u8 *bytes, size_t length);
  size_t length() const { return length_; }

  // Writes the MAC of the first length - 20 bytes into the last 20.
  void Sign(u8 *datagram, size_t length) const;
  // True when the last 20 bytes are the MAC of the bytes before them;
  // compared in constant time.
  bool Verify(const u8 *datagram, size_t length) const;

  // The same for many datagrams at once (each at least 20 bytes), which
  // hashes the short ones side by side: Sign of each, and the MAC Verify
  // compares each with.
  void SignMany(u8 *const datagrams[], const size_t lengths[], size_t count) const;
  void MacMany(const u8 *const datagrams[], const size_t lengths[], size_t count,
               u8 (*macs)[kSignatureSize]) const;
  // True when the last 20 bytes are mac; compared in constant time.
  static bool Carries(const u8 *datagram, size_t length, const u8 *mac);

 private:
  hmac_sha1_key state_;
  size_t length_ = 0;
};

// The key bytes of a key text: the UTF-16LE code units of the UTF-8 text,
// two bytes each, no terminator. out must hold 2 * strlen(text) bytes;
// returns the number of bytes written. Invalid UTF-8 bytes are skipped.
size_t KeyBytesFromText(const char *text, u8 *out, size_t out_size);

}  // namespace ScanCache
