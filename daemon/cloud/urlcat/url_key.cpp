// SipHash-2-4 and the URL cache's process key.
#include "daemon/cloud/urlcat/url_key.h"

#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Hashes a text with SipHash-2-4 under one 16-byte key shared by the whole process. url_key_hash
// fills that key from getrandom on first use unless url_key_set has stored one before. It copies
// the key while holding key_mutex and hashes after the lock is released, so long texts do not hold
// up other callers. Replacing the key later changes the hash of texts already hashed.
u64 rotl(u64 x, int b) { return (x << b) | (x >> (64 - b)); }

u64 load_le64(const u8 *p) {
  u64 v = 0;
  // Going from byte 7 down to 0 makes p[0] the least significant byte whatever the host's byte
  // order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  u64 v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(u64 m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

std::mutex key_mutex;
u8 process_key[16];
bool key_ready = false;

}  // namespace

u64 siphash24(const u8 key[16], const void *data, size_t len) {
  const u64 k0 = load_le64(key);
  const u64 k1 = load_le64(key + 8);
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const u8 *p = static_cast<const u8 *>(data);
  size_t left = len;
  for (; left >= 8; left -= 8, p += 8) s.absorb(load_le64(p));
  // The top byte carries the length modulo 256, the low bytes the 0 to 7 left over: a 10-byte
  // input ends with 0x0A in bits 56 to 63 and its bytes 8 and 9 in bits 0 to 15.
  u64 last = static_cast<u64>(len & 0xFF) << 56;
  for (size_t i = 0; i < left; ++i) last |= static_cast<u64>(p[i]) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void url_key_set(const u8 key[16]) {
  std::lock_guard<std::mutex> hold(key_mutex);
  memcpy(process_key, key, sizeof process_key);
  key_ready = true;
}

u64 url_key_hash(const std::string &text) {
  u8 key[16];
  {
    std::lock_guard<std::mutex> hold(key_mutex);
    if (!key_ready) {
      size_t got = 0;
      // getrandom may deliver fewer bytes than asked or be interrupted, so only positive counts
      // advance got.
      while (got < sizeof process_key) {
        const ssize_t n = getrandom(process_key + got, sizeof process_key - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
      }
      key_ready = true;
    }
    memcpy(key, process_key, sizeof key);
  }
  return siphash24(key, text.data(), text.size());
}
