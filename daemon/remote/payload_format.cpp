// Small texts of the session code: hexadecimal dumps, the password digest
// text, version texts and version comparisons.
#include <cstring>

#include "daemon/remote/payload.h"
#include "platform/sha1.h"
#include "platform/str.h"
#include "platform/strformat.h"

namespace {

// The digit alphabet of password digest texts; both session ends use it.
constexpr char DIGEST_DIGITS[] = "HKMNPRTWXY346789";
// Seventeen counts the terminating zero. With sixteen digits, any nibble from 0 to 15 is a usable
// index.
static_assert(sizeof DIGEST_DIGITS == 17, "sixteen digits");

// Appends to a text of known length, cut at size - 1 like StrCat.
struct TextOut {
  char *out;
  u32 size;
  u32 length;

  void add(const char *piece) {
    // Stopping at length + 1 == size keeps one byte for the terminator. A size of 0 must be ruled
    // out by the caller, since the terminator is written regardless.
    for (; *piece && length + 1 < size; piece++) out[length++] = *piece;
    out[length] = '\0';
  }
};

// For 0x0302a00b these give major 3, minor 0x02a = 42 and build 0x00b = 11.
u32 major_of(u32 version) { return version >> 24; }
u32 minor_of(u32 version) { return version >> 12 & 0xfff; }
u32 build_of(u32 version) { return version & 0xfff; }

}  // namespace

bool HexDumpText(const u8 *data, u32 length, char *out, u32 outSize, bool withChars) {
  if (!out || length == 0 || outSize == 0) return false;
  TextOut text{out, outSize, 0};
  out[0] = '\0';
  // Null data with a non-zero length counts as success and leaves an empty text.
  if (!data) return true;
  static const char digits[] = "0123456789abcdef";
  // The loop also ends once the text is full, so a long block isn't walked for nothing.
  for (u32 i = 0; i < length && text.length + 1 < outSize; i++) {
    const char piece[] = {digits[data[i] >> 4], digits[data[i] & 15], ' ', '\0'};
    text.add(piece);
  }
  if (withChars) {
    text.add("[");
    for (u32 i = 0; i < length && text.length + 1 < outSize; i++) {
      const char piece[] = {data[i] >= 0x20 && data[i] <= 0x7e ? static_cast<char>(data[i]) : '.',
                            '\0'};
      text.add(piece);
    }
    text.add("]");
  }
  return true;
}

void PasswordDigestText(const u16 *text, char *out, u32 outSize) {
  if (!out || outSize <= 40) return;
  sha1_context sha;
  sha1_init(&sha);
  // The length is in bytes and leaves out the terminator. A null text hashes no bytes at all,
  // which gives the same digest as an empty one.
  if (text) sha1_update(&sha, text, Utf16Len(text) * sizeof *text);
  sha1_final(&sha);
  const u8 *digest = sha1_result(&sha);
  for (size_t i = 0; i < SHA1_DIGEST_SIZE; i++) {
    out[2 * i] = DIGEST_DIGITS[digest[i] >> 4];
    out[2 * i + 1] = DIGEST_DIGITS[digest[i] & 15];
  }
  out[40] = '\0';
}

void VersionText(u32 version, char *out, size_t size) {
  // The fields are unsigned, so they are cast to match %d; at most 12 bits wide, they stay
  // positive.
  StrPrintf(out, size, "%d.%d.%d", static_cast<int>(major_of(version)),
            static_cast<int>(minor_of(version)), static_cast<int>(build_of(version)));
}

void VersionTextShort(u32 version, char *out, size_t size) {
  StrPrintf(out, size, "%d.%d.x", static_cast<int>(major_of(version)),
            static_cast<int>(minor_of(version)));
}

void VersionTextWide(u32 version, wchar_t *out, size_t count) {
  WcsPrintf(out, count, L"%d.%d.%d", static_cast<int>(major_of(version)),
            static_cast<int>(minor_of(version)), static_cast<int>(build_of(version)));
}

bool SameNonZeroId(u32 a, u32 b) { return a != 0 && a == b; }

bool SameVersionLine(u32 versionA, u32 versionB, u32 idA, u32 idB) {
  // One zero id is enough to fall back to the versions, where the build is ignored.
  if (idA != 0 && idB != 0) return idA == idB;
  return major_of(versionA) == major_of(versionB) && minor_of(versionA) == minor_of(versionB);
}
