// The "PASS" coding of attribute values: the text as UTF-16LE, XOR-scrambled
// from position 0, then Base64. It only keeps the text from reading plainly;
// every buffer that held the text is wiped.
#include <cstring>

#include "platform/base64.h"
#include "platform/charset.h"
#include "platform/str.h"
#include "transport/streams/scramble.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_internal.h"

namespace {

// bytes holds count UTF-16LE bytes; units gets them as a terminated string.
bool bytes_to_units(const u8 *bytes, size_t count, XmlScratch<u16, 256> *units) {
  const size_t n = count / 2;
  if (!units->Reserve(n + 1)) return false;
  for (size_t i = 0; i < n; ++i)
    units->data()[i] = static_cast<u16>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  units->data()[n] = 0;
  return true;
}

// Decodes and unscrambles at most capacity bytes of the stored value.
bool decode_pass(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, size_t capacity,
                 bool measure, XmlScratch<u16, 256> *units) {
  XmlScratch<char, 1024> text;
  size_t text_len, got = 0;
  if (!xml_attribute_load_ascii(doc, element, name, &text, &text_len)) return false;
  if (measure) Base64Decode(text.data(), text_len, nullptr, 0, &capacity);
  XmlScratch<u8, 512> bytes;
  if (!bytes.Reserve(capacity ? capacity : 1) ||
      !Base64Decode(text.data(), text_len, bytes.data(), capacity, &got))
    return false;
  XorScrambleBuffer(bytes.data(), 0, got);
  return bytes_to_units(bytes.data(), got, units);
}

}  // namespace

int XML_SetAttributePass(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                         const char *text) {
  if (!text) return 1;
  const size_t len = strlen(text);
  // A multibyte character never needs more UTF-16 units than it has bytes.
  XmlScratch<u16, 256> units;
  XmlScratch<u8, 512> bytes;
  if (!units.Reserve(len + 1) || !bytes.Reserve(2 * len + 1)) return 1;
  StrToUtf16(text, units.data(), len + 1);
  const size_t count = 2 * Utf16Len(units.data());
  for (size_t i = 0; i < count / 2; ++i) {
    bytes.data()[2 * i] = static_cast<u8>(units.data()[i]);
    bytes.data()[2 * i + 1] = static_cast<u8>(units.data()[i] >> 8);
  }
  XorScrambleBuffer(bytes.data(), 0, count);
  XmlScratch<char, 1024> encoded;
  size_t need;
  Base64Encode(bytes.data(), count, nullptr, 0, &need);
  if (!encoded.Reserve(need) || !Base64Encode(bytes.data(), count, encoded.data(), need, &need))
    return 1;
  return xml_set_attribute_ascii(doc, element, name, encoded.data(), need - 1);
}

int XML_GetAttributePass(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, char *out,
                         size_t *len) {
  if (!len || (out && *len == 0)) return 1;
  XmlScratch<u16, 256> units;
  if (!decode_pass(doc, element, name, out ? 2 * *len : 0, !out, &units)) return 1;
  const size_t count = Utf16Len(units.data());
  if (out) {
    Utf16ToStr(units.data(), out, *len);
    *len = count;
    return 0;
  }
  // Room for a generous transliteration of every unit.
  constexpr size_t kBytesPerUnit = 8;
  XmlScratch<char, 1024> text;
  if (!text.Reserve(kBytesPerUnit * count + 1)) return 1;
  Utf16ToStr(units.data(), text.data(), kBytesPerUnit * count + 1);
  *len = strlen(text.data()) + 1;
  return 0;
}
