// The support form's lists and the support host as the engine answers them
// through operation 4034. Every offset the engine gives is checked to lie,
// with its text's terminator, inside the answer.
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/stats/support_form_internal.h"
#include "engine/host/engine_kind_wrappers.h"
#include "platform/charset.h"
#include "platform/lasterr.h"
#include "platform/oom.h"

namespace {

// Asks the engine for a list, growing the answer buffer until it fits, and decodes it into
// zero-terminated strings for the reply body. The answer holds a 16-byte header with status at 4,
// entry count at 8 and needed size at 12, followed by offsets to UTF-16 texts. The text reader
// checks bounds for lists and host alike. A list is collected apart and handed over only once it
// has proved whole.
constexpr u32 kCaseTypesSelector = 10;
constexpr u32 kCountriesSelector = 8;
constexpr u32 kTooSmall = 7009;
constexpr size_t kShortText = 51;  // 50 bytes and the terminator
constexpr size_t kLongText = 256;
constexpr char kRemoteAdministration[] = "OVR";

u32 word_at(const u8 *answer, size_t at) {
  u32 w;
  memcpy(&w, answer + at, sizeof w);
  return w;
}

// The UTF-16 text at offset converted into out (size bytes): "" for
// offset 0; false when it does not end inside the answer.
bool text_at(const u8 *answer, size_t size, u32 offset, char *out, size_t out_size) {
  out[0] = 0;
  if (offset == 0) return true;
  std::u16string text;
  for (size_t p = offset;; p += 2) {
    // Both bytes of the next character must be inside: in an answer of 268 bytes, offset 266 may
    // be read, while 267 would need byte 268 and is refused.
    if (p + 2 > size) return false;
    char16_t c;
    // Copied bytewise because the engine's offset may be odd.
    memcpy(&c, answer + p, 2);
    if (c == 0) break;
    text.push_back(c);
  }
  Utf16ToStr(reinterpret_cast<const u16 *>(text.c_str()), out, out_size);
  return true;
}

void append_text(buffer *body, const char *text) {
  if (!BufferAppendStringZ(body, text)) qor_out_of_memory();
}

}  // namespace

bool suppform_list_decode(const u8 *answer, size_t size, u32 mode, bool ovr_enabled,
                          buffer *body) {
  if (size < kSuppformListHeader) return false;
  const u64 count = word_at(answer, 8);
  const u64 entry_bytes = mode == 0 ? 12 : 4;
  // The 64-bit product cannot overflow for a 32-bit count. Two entries of mode 0 need 16 + 2 * 12
  // = 40 bytes.
  if (kSuppformListHeader + count * entry_bytes > size) return false;
  // Texts are gathered here first, so a bad offset in a late entry leaves body untouched.
  buffer *texts = BufferNew(0);
  if (!texts) qor_out_of_memory();
  bool whole = true;
  for (u64 i = 0; i < count && whole; ++i) {
    const size_t entry = kSuppformListHeader + i * entry_bytes;
    if (mode == 0) {
      char first[kShortText], second[kLongText], third[kShortText];
      whole = text_at(answer, size, word_at(answer, entry), first, sizeof first) &&
              text_at(answer, size, word_at(answer, entry + 4), second, sizeof second) &&
              text_at(answer, size, word_at(answer, entry + 8), third, sizeof third);
      if (!whole || !first[0] || !second[0]) continue;
      if (!ovr_enabled && (strcmp(third, kRemoteAdministration) == 0 ||
                           strcmp(first, kRemoteAdministration) == 0))
        continue;
      // An empty third text is still written as a lone terminator, so an entry stays three strings
      // long.
      append_text(texts, third);
      append_text(texts, first);
      append_text(texts, second);
    } else {
      char text[kLongText];
      whole = text_at(answer, size, word_at(answer, entry), text, sizeof text);
      if (whole && text[0]) append_text(texts, text);
    }
  }
  if (whole && !BufferAppendBuffer(body, texts)) qor_out_of_memory();
  BufferFree(texts);
  return whole;
}

int suppform_engine_list(_t_zorvs_scanner_ *scanner, u32 mode, bool ovr_enabled, buffer *body) {
  const u32 selector = mode == 0 ? kCaseTypesSelector : kCountriesSelector;
  const u32 in[2] = {8, selector};
  // The first call offers just the header, which is enough to learn the needed size, or to finish
  // when the list is empty.
  u32 size = kSuppformListHeader;
  // Round 0 is the first question and up to four repeats follow, five calls in all.
  for (int round = 0; round <= kSuppformListRounds; ++round) {
    // Zeroed memory makes fields the engine does not fill read as status 0 and count 0.
    u8 *answer = static_cast<u8 *>(calloc(1, size));
    // The reply goes out with what was collected: nothing.
    if (!answer) return 0;
    const u32 rc = scanner_engine_op_4034(scanner, selector, in, sizeof in, answer, size, nullptr);
    if (rc != 0) {
      free(answer);
      return -1;
    }
    const u32 status = word_at(answer, 4);
    const u32 needed = word_at(answer, 12);
    if (status == 0) {
      const bool whole = suppform_list_decode(answer, size, mode, ovr_enabled, body);
      free(answer);
      if (whole) return 0;
      qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
      return -1;
    }
    free(answer);
    if (status != kTooSmall) {
      qor_lasterr_set(QOR_KIND_RESULT, static_cast<int>(status));
      return -1;
    }
    if (needed > kSuppformListMax) break;
    // needed leaves out the header: 44 bytes of entries and texts lead to a buffer of 60.
    size = needed + kSuppformListHeader;
  }
  qor_lasterr_set(QOR_KIND_OWN, QOR_E_BUFFER_TOO_SMALL);
  return -1;
}

bool suppform_host_decode(const u8 *answer, size_t size, char *host, size_t host_size) {
  host[0] = 0;
  // The offset word takes bytes 8 to 11, hence the 12. Offset 0 yields an empty host and true.
  return size >= 12 && text_at(answer, size, word_at(answer, 8), host, host_size);
}
