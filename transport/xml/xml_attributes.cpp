// Attribute accessors: values as wide and multibyte text, hexadecimal
// numbers and Base64 data.
#include <cinttypes>
#include <cstdio>

#include "platform/base64.h"
#include "platform/charset.h"
#include "platform/lasterr.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_internal.h"

namespace {

// A u64 holds 16 hexadecimal digits at 4 bits each, so this bounds both the digits written and the
// digits accepted on reading.
constexpr size_t kMaxHexDigits = 16;

// Argument check that runs before find() or xml_attribute_bind(), neither of which tests its
// pointers. Only element nodes are accepted, and a refusal leaves QOR_E_INVALID_ARG as the last
// error.
bool usable(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name) {
  if (doc && element && name && element->type == XML_NODE_ELEMENT) return true;
  qor_lasterr_set_code(QOR_E_INVALID_ARG);
  return false;
}

_XML_NODE *find(_XML_NODE *element, const wchar_t *name) {
  return XML_FindAttribute(element, name, nullptr, nullptr);
}

// Escapes count units of text (wide or byte) into the value buffer and
// binds the attribute to them.
template <class Unit>
int store_escaped(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, const Unit *text,
                  size_t count) {
  // The setters all end here: the text is appended to doc->values in escaped form and the
  // attribute then records only the offsets of that range.
  if (!usable(doc, element, name)) return 1;
  // A document without a value buffer cannot take new values, so the call is refused before
  // anything changes.
  if (!doc->values.data) {
    qor_lasterr_set_code(QOR_E_ACCESS_DENIED);
    return 1;
  }
  XmlTextBuffer *values = &doc->values;
  const u64 start = values->used;
  // Writing starts at the end of the used part, so ranges that other attributes already refer to
  // stay intact.
  values->cursor = start;
  for (size_t i = 0; i < count; ++i) {
    if (!xml_escape_char(values, static_cast<u32>(text[i]))) {
      // Drops the half-written text. The attribute has not been touched yet, so it keeps its
      // previous value.
      values->cursor = values->used = start;
      return 1;
    }
  }
  return xml_attribute_bind(doc, element, name, 1, start, values->used) ? 0 : 1;
}

// wcsrtombs never writes a partial character, so a cut text stays valid.
// False when a character has no form in the locale's encoding.
bool to_multibyte(const wchar_t *text, char *out, size_t size, size_t *written) {
  // size must be at least 1, because size - 1 is the room left for text; the caller rejects 0.
  // With size 4 and two characters of 2 bytes each, only the first fits in the 3 bytes, so n is 2.
  mbstate_t state{};
  const wchar_t *in = text;
  const size_t n = wcsrtombs(out, &in, size - 1, &state);
  if (n == static_cast<size_t>(-1)) {
    out[0] = 0;
    qor_lasterr_set_code(QOR_E_CORRUPTED);
    return false;
  }
  // wcsrtombs adds no terminator when it stops at the limit, so it is written here in every case.
  out[n] = 0;
  *written = n;
  return true;
}

}  // namespace

// Points an attribute at a range of a text buffer, creating the attribute when the element lacks
// it. The failed search also yields the link at which the new node is inserted. Replacing a value
// only moves the offsets; the old text is not erased here.
bool xml_attribute_bind(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, u32 buffer,
                        u64 start, u64 end) {
  _XML_NODE **link = nullptr;
  u64 iterator = 0;
  _XML_NODE *attr = XML_FindAttribute(element, name, &iterator, &link);
  if (!attr) {
    attr = xml_node_new(doc, XML_NODE_ATTRIBUTE, name, wcslen(name));
    if (!attr) return false;
    xml_node_link(element, link, attr);
  }
  attr->value_buffer = buffer;
  attr->value_start = start;
  attr->value_end = end;
  return true;
}

// Going through u8 keeps bytes from 0x80 up as 0x80 to 0xFF; a signed char would be sign-extended
// into a huge code.
int xml_set_attribute_ascii(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                            const char *text, size_t len) {
  return store_escaped(doc, element, name, reinterpret_cast<const u8 *>(text), len);
}

// Decodes in two passes: the first, without a buffer, gives the length, and the second fills a
// buffer of that length plus the terminator. A missing attribute and an undecodable one leave
// different last errors.
bool xml_attribute_load(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                        XmlWideValue *value) {
  if (!usable(doc, element, name)) return false;
  _XML_NODE *attr = find(element, name);
  if (!attr) {
    qor_lasterr_set_code(QOR_E_NOT_FOUND);
    return false;
  }
  size_t count;
  if (!xml_value_decode(doc, attr, nullptr, 0, &count) || !value->text.Reserve(count + 1) ||
      !xml_value_decode(doc, attr, value->text.data(), count + 1, &value->count)) {
    qor_lasterr_set_code(QOR_E_CORRUPTED);
    return false;
  }
  return true;
}

// Narrows one character to one byte, which is exact only up to 0x7F; a value holding U+00E9, for
// example, is refused as a whole. The number and Base64 getters read through this.
bool xml_attribute_load_ascii(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                              XmlScratch<char, 1024> *text, size_t *len) {
  XmlWideValue value;
  if (!xml_attribute_load(doc, element, name, &value) || !text->Reserve(value.count + 1))
    return false;
  const wchar_t *wide = value.text.data();
  char *narrow = text->data();
  for (size_t i = 0; i < value.count; ++i) {
    // wchar_t may be signed, hence the test for negative values.
    if (wide[i] < 0 || wide[i] > 0x7F) return false;
    narrow[i] = static_cast<char>(wide[i]);
  }
  narrow[value.count] = 0;
  *len = value.count;
  return true;
}

int XML_GetAttribute(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, wchar_t *out,
                     size_t *len) {
  if (!usable(doc, element, name) || !len) return 1;
  _XML_NODE *attr = find(element, name);
  size_t count;
  // Without out the capacity is 0 and the call only measures; *len is left alone on failure.
  if (!attr || !xml_value_decode(doc, attr, out, out ? *len : 0, &count)) return 1;
  *len = count + 1;
  return 0;
}

int XML_GetAttributeString(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, char *out,
                           size_t *len) {
  XmlWideValue value;
  if (!len || !xml_attribute_load(doc, element, name, &value)) return 1;
  if (!out) {
    const size_t need = WcsToStrLen(value.text.data());
    // An empty value also measures 0, so 0 means failure only when there are characters to
    // convert.
    if (need == 0 && value.count != 0) return 1;  // not representable in the locale
    *len = need + 1;
    return 0;
  }
  size_t written;
  if (*len == 0 || !to_multibyte(value.text.data(), out, *len, &written)) return 1;
  *len = written + 1;
  return 0;
}

int XML_SetAttribute(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                     const wchar_t *value) {
  if (!value) return 1;
  return store_escaped(doc, element, name, value, wcslen(value));
}

int XML_SetAttributeString(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                           const char *value) {
  if (!value) return 1;
  const size_t count = StrToWcs(value, nullptr, 0);
  XmlScratch<wchar_t, 1024> wide;
  // The count excludes the terminator, and the all-ones result marks text that cannot be
  // converted; it must be caught before count + 1 wraps to 0.
  if (count == static_cast<size_t>(-1) || !wide.Reserve(count + 1)) return 1;
  StrToWcs(value, wide.data(), count + 1);
  return store_escaped(doc, element, name, wide.data(), count);
}

// Zero is stored as "0" and 255 as "FF".
int XML_SetAttributeUInt64(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, u64 value) {
  char text[kMaxHexDigits + 1];
  const int n = snprintf(text, sizeof text, "%" PRIX64, value);
  return xml_set_attribute_ascii(doc, element, name, text, static_cast<size_t>(n));
}

int XML_SetAttributeUInt32(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, u32 value) {
  return XML_SetAttributeUInt64(doc, element, name, value);
}

int XML_GetAttributeUInt64(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, u64 *out) {
  XmlScratch<char, 1024> text;
  size_t len;
  // The limit is on digits, not on the value, so 17 digits are refused even if the first is a
  // zero. It also keeps the shifts below from losing bits.
  if (!out || !xml_attribute_load_ascii(doc, element, name, &text, &len) || len > kMaxHexDigits)
    return 1;
  u64 value = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = text.data()[i];
    u64 digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<u64>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<u64>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<u64>(c - 'A' + 10);
    else
      return 1;
    // Each digit moves the earlier ones up by 4 bits: "1f" gives 1, then 1 << 4 | 15 = 31. *out is
    // written only once all digits have passed.
    value = value << 4 | digit;
  }
  *out = value;
  return 0;
}

// Parses as 64 bits and keeps the low 32, so "100000002" reads as 2.
int XML_GetAttributeUInt32(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, u32 *out) {
  u64 value;
  if (!out || XML_GetAttributeUInt64(doc, element, name, &value) != 0) return 1;
  *out = static_cast<u32>(value);
  return 0;
}

int XML_SetAttributeBinary(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                           const void *data, size_t len) {
  if (!data) return 1;
  XmlScratch<char, 512> text;
  size_t need;
  text.Reserve(512);
  // Tries a 512-byte buffer first; if that fails, need holds the size for the second attempt. It
  // counts the terminator, which is why need - 1 characters are stored.
  if (!Base64Encode(data, len, text.data(), 512, &need)) {
    if (!text.Reserve(need) || !Base64Encode(data, len, text.data(), need, &need)) return 1;
  }
  return xml_set_attribute_ascii(doc, element, name, text.data(), need - 1);
}

int XML_GetAttributeBinary(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, void *out,
                           size_t *len) {
  XmlScratch<char, 1024> text;
  size_t text_len;
  if (!len || !xml_attribute_load_ascii(doc, element, name, &text, &text_len)) return 1;
  const size_t capacity = out ? *len : 0;
  size_t got = 0;
  const int ok = Base64Decode(text.data(), text_len, out, capacity, &got);
  // When measuring, only the size matters, so the decoder's result is not looked at.
  if (!out) {
    *len = got;
    return 0;
  }
  // Tested before ok so that a short buffer reports the size needed, while malformed Base64 leaves
  // *len unchanged.
  if (got > capacity) {
    *len = got;
    return 1;
  }
  if (!ok) return 1;
  *len = got;
  return 0;
}
