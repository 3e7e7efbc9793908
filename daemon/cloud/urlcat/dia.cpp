// The categorisation client's state: key, serial, access token and the
// suspension, refreshed through IConfig and IDNSDispatcher.
#include "daemon/cloud/urlcat/dia.h"

#include <cstdlib>
#include <cstring>

#include "daemon/cloud/urlcat/category_name.h"
#include "platform/qor_time.h"
#include "platform/sha1.h"

u64 (*dia_clock_ms)() = qor_clock_ms;

namespace {

constexpr u32 kSuspensionMs = 3600000;

// Reverses the bytes of each whole 4-byte word; up to 3 bytes at the end stay as they are. 01 02
// 03 04 05 becomes 04 03 02 01 05.
void swap_words32(u8 *p, size_t n) {
  for (size_t i = 0; i + 4 <= n; i += 4) {
    std::swap(p[i], p[i + 3]);
    std::swap(p[i + 1], p[i + 2]);
  }
}

}  // namespace

bool inline_buffer::resize(u32 n) {
  if (n > capacity) {
    // 25 gives 40, and 40 gives 60. Close to the u32 maximum the sum wraps below n, and n itself
    // is used.
    const u32 stepped = (n / 20) * 20 + 20;
    const u32 grown = stepped > n ? stepped : n;
    // The inline bytes are not a heap block, so they are copied into a new one instead of going
    // through realloc.
    u8 *block = static_cast<u8 *>(
        data == inline_bytes ? malloc(grown) : realloc(data, grown));
    if (!block) return false;
    if (data == inline_bytes) memcpy(block, inline_bytes, length);
    data = block;
    capacity = grown;
  }
  length = n;
  return true;
}

void inline_buffer::release() {
  // Wipes the capacity, not just the length, since a resize to fewer bytes leaves old ones behind.
  // The buffer ends up inline and empty, so releasing again is harmless.
  explicit_bzero(data, capacity);
  if (data != inline_bytes) free(data);
  data = inline_bytes;
  capacity = sizeof inline_bytes;
  length = 0;
}

int inline_buffer::key_digest(u32 serial, u8 out[10]) const {
  if (length == 0 || !out) return -1;
  const size_t size = static_cast<size_t>(length) + 4;
  u8 *block = static_cast<u8 *>(malloc(size));
  if (!block) return -1;
  memcpy(block, data, length);
  swap_words32(block, length);
  // The serial follows the swapped key low byte first and is not swapped itself: 7 is appended as
  // 07 00 00 00.
  for (int i = 0; i < 4; ++i) block[length + i] = static_cast<u8>(serial >> (8 * i));
  sha1_context ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, block, size);
  sha1_final(&ctx);
  u8 digest[20];
  memcpy(digest, sha1_result(&ctx), sizeof digest);
  explicit_bzero(block, size);
  free(block);
  explicit_bzero(&ctx, sizeof ctx);
  // The swap comes before the cut, so out gets digest bytes 3 2 1 0, 7 6 5 4, 11 10.
  swap_words32(digest, sizeof digest);
  memcpy(out, digest, 10);
  explicit_bzero(digest, sizeof digest);
  return 0;
}

int inline_buffer::derive_token(u32 serial, std::string &out) const {
  u8 digest[10];
  if (key_digest(serial, digest) < 0) return -1;
  std::string reversed(reinterpret_cast<const char *>(digest), sizeof digest);
  explicit_bzero(digest, sizeof digest);
  std::string token;
  // The ten bytes are encoded last to first; 80 bits make exactly 16 characters.
  base32_encode(std::string(reversed.rbegin(), reversed.rend()), token);
  out = token;
  return 0;
}

int fetch_serial(const char *zone, IDNSDispatcher &dispatcher, u32 *serial) {
  if (!serial) return DIA_NO_OUTPUT;
  const std::string name = std::string("a.z.") + zone;
  res_answer *answers = nullptr;
  const int rc = dispatcher.query(name.c_str(), 1, 1, &answers);
  if (rc != 0) return rc;
  // An empty chain still counts as success and leaves *serial as it was, so query_serial then
  // reports no change.
  if (answers) *serial = answers->data.a;
  dispatcher.release(answers);
  return 0;
}

dia_private::dia_private(IConfig &c, IDNSDispatcher &d)
    : suspended_at(dia_clock_ms()), config(&c), dispatcher(&d) {
  results.reserve(16);
}

int dia_private::reload_key(bool &changed) {
  changed = false;
  // This copy serves only the comparison and is wiped by its destructor. If fill_key fails, the
  // old key is already gone.
  inline_buffer previous;
  if (!previous.resize(key.length)) return DIA_NO_MEMORY;
  memcpy(previous.data, key.data, key.length);
  key.release();  // the old key is wiped before the new one comes in
  const int rc = config->fill_key(key);
  if (rc != 0) return rc;
  // The lengths are compared first, so memcmp never reads past the previous key.
  changed = key.length != previous.length || memcmp(key.data, previous.data, key.length) != 0;
  return 0;
}

int dia_private::query_serial(bool &changed) {
  changed = false;
  const u32 previous = serial;
  const int rc = fetch_serial(config->zone(), *dispatcher, &serial);
  if (rc == 0) changed = serial != previous;
  return rc;
}

int dia_private::refresh_token(bool &changed) {
  changed = false;
  const std::string previous = token;
  if (key.derive_token(serial, token) < 0) return DIA_TOKEN_FAILED;
  changed = token != previous;
  return 0;
}

int dia_private::refresh(int flags, bool &changed) {
  changed = false;
  bool step = false;
  if (flags & DIA_REFRESH_KEY) {
    if (const int rc = reload_key(step)) return rc;
    changed |= step;
  }
  if (flags & DIA_REFRESH_SERIAL) {
    if (const int rc = query_serial(step)) return rc;
    changed |= step;
  }
  // The token depends on key and serial, so it is derived whatever the flags, and after both. An
  // earlier failure returns with the old token in place.
  const int rc = refresh_token(step);
  if (rc == 0) changed |= step;
  return rc;
}

int dia_private::refresh_all() {
  bool changed;
  return refresh(DIA_REFRESH_ALL, changed);
}

int dia_private::check_suspended(bool &suspended_now) {
  suspended_now = false;
  if (!suspended) return 0;
  bool changed = false;
  // The key is read again on each check, because a new key ends the suspension before the hour is
  // over.
  if (const int rc = refresh(DIA_REFRESH_KEY, changed)) return rc;
  // The unsigned 32-bit difference survives a wrap of the low word: from 0xFFFFFF00 to 0x100 is
  // 512 ms.
  const i32 elapsed = static_cast<i32>(static_cast<u32>(dia_clock_ms()) -
                                       static_cast<u32>(suspended_at));
  if (changed || elapsed > static_cast<i32>(kSuspensionMs)) suspended = false;
  else suspended_now = true;
  return 0;
}

void dia_private::suspend() {
  suspended = true;
  suspended_at = dia_clock_ms();
}

dia::dia(IConfig &config, IDNSDispatcher &dispatcher)
    : d_(new dia_private(config, dispatcher)) {}

dia::~dia() {
  if (d_) clear_in_flight();
}

std::string dia::token() const { return d_ ? d_->token : std::string(); }
