// Object identifiers (dotted text <-> DER) and INTEGER values of ASN1.
#include <cstdlib>
#include <cstring>

#include "platform/str.h"
#include "platform/strformat.h"
#include "transport/crypto/asn1.h"
#include "transport/crypto/asn1_number.h"

namespace {

// The byte position of the conversion is an 8-bit counter.
constexpr long kMaxOidContent = 255;
// Longest text of kMaxOidContent bytes: "2.175" then one ".4294967295" per byte.
constexpr size_t kMaxOidText = 8 + kMaxOidContent * 11;
// Short length form only: tag, length and at most 125 content bytes.
constexpr long kMaxOidEncoding = 127;

// The dotted text of OID content into text (kMaxOidText + 1 chars) -> length,
// or -1 for empty or over-long content.
long oid_text(const ByteArray &content, char *text) {
  long n = content.GetLength();
  const u8 *p = content.GetData();
  if (n <= 0 || !p || n > kMaxOidContent) return -1;
  unsigned first = p[0] / 40 < 2 ? p[0] / 40 : 2;
  long length = StrPrintf(text, kMaxOidText + 1, "%u.%u", first, p[0] - 40 * first);
  u32 value = 0;
  for (long i = 1; i < n; ++i) {
    value = value << 7 | (p[i] & 0x7F);
    if (p[i] & 0x80) continue;
    length += StrPrintf(text + length, kMaxOidText + 1 - static_cast<size_t>(length), ".%u", value);
    value = 0;
  }
  return length;
}

}  // namespace

bool asn1_oid_from_text(const char *text, ByteArray *out) {
  if (!text || !out) return false;
  size_t text_length = strlen(text);
  if (text_length < 3) return false;
  char *copy = StrDup(text);
  if (!copy) return false;
  u8 der[kMaxOidEncoding];
  long length = 2;
  bool ok = false;
  char *save = nullptr;
  char *part0 = StrTok(copy, ".", &save);
  char *part1 = StrTok(nullptr, ".", &save);
  u8 c0, c1;
  if (part0 && part1 && asn1_decimal_to_byte(part0, &c0) && asn1_decimal_to_byte(part1, &c1)) {
    der[length++] = static_cast<u8>(c0 * 40 + c1);
    ok = true;
    for (char *part = StrTok(nullptr, ".", &save); ok && part; part = StrTok(nullptr, ".", &save)) {
      i64 v;
      if (!asn1_decimal_to_i64(part, &v) || v < 0 || v >= (i64{1} << 31)) {
        ok = false;
        break;
      }
      // Base 128, most significant group first, every byte but the last
      // marked with 0x80.
      int groups = 1;
      while (groups < 5 && (v >> (7 * groups)) != 0) ++groups;
      if (length + groups > kMaxOidEncoding) {
        ok = false;
        break;
      }
      for (int g = groups - 1; g >= 0; --g) {
        der[length++] = static_cast<u8>(((v >> (7 * g)) & 0x7F) | (g ? 0x80 : 0));
      }
    }
  }
  free(copy);
  if (!ok) return false;
  der[0] = ASN1_TAG_OID;
  der[1] = static_cast<u8>(length - 2);
  return out->Assign(length, der) != 0;
}

namespace {

// The text of content into buf (when given, *length + 1 characters wide);
// *length receives the text length.
template <class CharT>
bool oid_text_to(const ByteArray &content, CharT *buf, u64 *length) {
  if (!length) return false;
  char text[kMaxOidText + 1];
  long n = oid_text(content, text);
  if (n < 0) return false;
  if (buf) {
    if (*length < static_cast<u64>(n)) return false;
    for (long i = 0; i <= n; ++i) buf[i] = static_cast<CharT>(text[i]);
  }
  *length = static_cast<u64>(n);
  return true;
}

}  // namespace

bool ASN1::GetOidText(char *buf, u64 *length) const { return oid_text_to(content_, buf, length); }

bool ASN1::GetOidText(wchar_t *buf, u64 *length) const { return oid_text_to(content_, buf, length); }

bool ASN1::GetOidTextAlloc(wchar_t **text) const {
  u64 length = 0;
  if (!text || !GetOidText(static_cast<wchar_t *>(nullptr), &length)) return false;
  auto *buf = static_cast<wchar_t *>(malloc((length + 1) * sizeof(wchar_t)));
  if (!buf || !GetOidText(buf, &length)) {
    free(buf);
    return false;
  }
  free(*text);
  *text = buf;
  return true;
}

bool ASN1::GetOidText(StringHolder &out) const {
  u64 length = 0;
  if (!GetOidText(static_cast<char *>(nullptr), &length) || !out.Reserve(length + 1)) return false;
  return GetOidText(out.GetStr(), &length);
}

bool ASN1::GetInt32(i32 *out) const {
  if (!out || tag_ != ASN1_TAG_INTEGER) return false;
  u32 value = 0;
  const u8 *p = content_.GetData();
  for (long i = 0; i < content_.GetLength(); ++i) value = value << 8 | p[i];
  *out = static_cast<i32>(value);
  return true;
}
