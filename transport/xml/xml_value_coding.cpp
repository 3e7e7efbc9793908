// Attribute values: reading the escaped form (UTF-8 and references) and
// writing characters escaped.
#include <cstdio>
#include <cstring>

#include "platform/str.h"
#include "transport/xml/xml_internal.h"

namespace {

// Translates attribute values between their stored bytes and character codes. On the way in, a
// reader is set on the stored range of an attribute and yields one code at a time, resolving
// references and UTF-8 sequences, until the end or a malformed sequence; whole values are decoded
// by looping over it. On the way out, each code is appended to a text buffer as a named reference,
// a plain byte, UTF-8 or a numeric reference, depending on the buffer's ascii setting.
constexpr u32 kMaxCode = 0x7FFFFFFF;  // 31 bits, the reach of six UTF-8 bytes
// Bounds the search for the semicolon, so a stray ampersand in a long value fails after a few
// bytes.
constexpr size_t kMaxNamedReference = 8;

struct NamedReference {
  const char *name;
  u32 code;
};

// Names match in either case. nbsp yields an ordinary space (32), so it does not survive as a
// distinct character.
constexpr NamedReference kNamedReferences[] = {
    {"lt", '<'},   {"gt", '>'},   {"amp", '&'},  {"apos", '\''},
    {"quot", '"'}, {"nbsp", ' '}, {"copy", 169}, {"reg", 174},
};

int digit_value(u8 c, u32 base) {
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  else
    return -1;
  // Rejects digits beyond the base: an 'a' has value 10 and is refused in base 10.
  return static_cast<u32>(v) < base ? v : -1;
}

// "&#x41;", "&#65;": at least one digit of the base, then ';'.
int read_numeric(XmlValueReader *r, u32 *code) {
  u32 base = 10;
  if (r->at < r->end && (*r->at == 'x' || *r->at == 'X')) {
    base = 16;
    ++r->at;
  }
  u64 value = 0;
  size_t digits = 0;
  while (r->at < r->end && *r->at != ';') {
    const int d = digit_value(*r->at++, base);
    if (d < 0) return -1;
    value = value * base + static_cast<u32>(d);
    // Checked after each digit, so value is at most 31 bits before the next multiplication and the
    // u64 cannot overflow. For "x41" it goes 4, then 4 * 16 + 1 = 65.
    if (value > kMaxCode) return -1;
    ++digits;
  }
  if (r->at == r->end || digits == 0) return -1;
  ++r->at;
  *code = static_cast<u32>(value);
  return 1;
}

int read_named(XmlValueReader *r, u32 *code) {
  const u8 *start = r->at;
  while (r->at < r->end && *r->at != ';') {
    if (static_cast<size_t>(r->at - start) == kMaxNamedReference) return -1;
    ++r->at;
  }
  if (r->at == r->end) return -1;
  const size_t n = static_cast<size_t>(r->at - start);
  ++r->at;
  for (const NamedReference &ref : kNamedReferences) {
    // Comparing lengths first keeps a prefix such as "am" from matching "amp".
    if (strlen(ref.name) == n &&
        StrNICmp(ref.name, reinterpret_cast<const char *>(start), n) == 0) {
      *code = ref.code;
      return 1;
    }
  }
  return -1;
}

// Expects the reader just past the ampersand; on success it is left just past the semicolon.
int read_reference(XmlValueReader *r, u32 *code) {
  if (r->at < r->end && *r->at == '#') {
    ++r->at;
    return read_numeric(r, code);
  }
  return read_named(r, code);
}

// A lead byte 0xC0-0xFD and its continuation bytes.
int read_utf8(XmlValueReader *r, u8 lead, u32 *code) {
  // Each further set bit below 0x40 in the lead adds a continuation byte and narrows the payload
  // mask. For 0xE2, bit 0x20 is set and 0x10 is not, giving two extra bytes and mask 0x0F; E2 82
  // AC then yields 0x20AC.
  int extra = 1;
  u32 mask = 0x1F;
  for (u8 bit = 0x20; extra < 5 && (lead & bit); bit >>= 1) {
    ++extra;
    mask >>= 1;
  }
  u32 value = lead & mask;
  for (int i = 0; i < extra; ++i) {
    if (r->at == r->end || (*r->at & 0xC0) != 0x80) return -1;
    value = (value << 6) | (*r->at++ & 0x3F);
  }
  *code = value;
  return 1;
}

bool write_text(XmlTextBuffer *buf, const char *text) {
  return xml_buffer_write(buf, text, strlen(text));
}

// RFC 2279 form, one to six bytes.
bool write_utf8(XmlTextBuffer *buf, u32 code) {
  code &= kMaxCode;
  if (code < 0x80) return xml_buffer_put(buf, static_cast<u8>(code));
  u8 bytes[6];
  // A sequence of n bytes carries 5n + 1 bits for n from 2 to 6: 11, 16, 21, 26, 31. The code
  // 0x20AC needs more than 11 bits, so n becomes 3.
  int n = 2;
  while (n < 6 && code >= (1u << (5 * n + 1))) ++n;
  for (int i = n - 1; i > 0; --i) {
    bytes[i] = static_cast<u8>(0x80 | (code & 0x3F));
    code >>= 6;
  }
  // The shift leaves n leading one bits in the low byte: for n = 3 it is 0xE0, and with the
  // remaining 2 the lead is 0xE2.
  bytes[0] = static_cast<u8>((0xFF00 >> n) | code);
  return xml_buffer_write(buf, bytes, static_cast<size_t>(n));
}

}  // namespace

// The reader points straight into the document's memory. Growing the value buffer frees the old
// block, so a reader must not be kept across writes to that buffer.
XmlValueReader xml_value_reader(const _XML_HANDLE *doc, const _XML_NODE *attr) {
  const u8 *base = attr->value_buffer ? doc->values.data : doc->source;
  return XmlValueReader{base + attr->value_start, base + attr->value_end};
}

// Returns 1 with a character, 0 at the end and -1 for a malformed sequence. Raw line breaks are
// skipped, which is why xml_escape_char writes them as references.
int xml_value_next(XmlValueReader *r, u32 *code) {
  while (r->at < r->end) {
    const u8 b = *r->at++;
    if (b == '\r' || b == '\n') continue;
    if (b == '\t') {
      *code = ' ';
    } else if (b == '&') {
      return read_reference(r, code);
    } else if (b < 0x80) {
      *code = b;
    } else if (b < 0xC0 || b >= 0xFE) {
      *code = ' ';
    } else {
      return read_utf8(r, b, code);
    }
    return 1;
  }
  return 0;
}

bool xml_escape_char(XmlTextBuffer *buf, u32 code) {
  switch (code) {
    case '<':
      return write_text(buf, "&lt;");
    case '>':
      return write_text(buf, "&gt;");
    case '&':
      return write_text(buf, "&amp;");
    case '\'':
      return write_text(buf, "&apos;");
    case '"':
      return write_text(buf, "&quot;");
    case '\r':
      return write_text(buf, "&#x000D;");
    case '\n':
      return write_text(buf, "&#x000A;");
    default:
      break;
  }
  if (code >= 0x20 && code <= 0x7E) return xml_buffer_put(buf, static_cast<u8>(code));
  // A NUL byte would end the text early for every reader of it.
  if (!buf->ascii && code != 0) return write_utf8(buf, code);
  char ref[16];
  // At least four digits, so 0xE9 becomes "&#x00E9;". With eight digits the text is 12 characters
  // and still fits ref.
  snprintf(ref, sizeof ref, "&#x%04X;", code & kMaxCode);
  return write_text(buf, ref);
}

// With a null out this only measures. The count excludes the terminator, while cap must include
// room for it: a cap of 4 takes three characters.
bool xml_value_decode(const _XML_HANDLE *doc, const _XML_NODE *attr, wchar_t *out, size_t cap,
                      size_t *count) {
  XmlValueReader r = xml_value_reader(doc, attr);
  size_t n = 0;
  u32 code;
  int rc;
  while ((rc = xml_value_next(&r, &code)) > 0) {
    if (out) {
      if (n + 1 >= cap) return false;
      out[n] = static_cast<wchar_t>(code);
    }
    ++n;
  }
  if (rc < 0) return false;
  if (out) out[n] = 0;
  *count = n;
  return true;
}
