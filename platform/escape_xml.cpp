// XML entity escaping and unescaping, markup stripping and numeric
// character references for non-ASCII text.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/charset.h"
#include "platform/escape.h"
#include "platform/escape_internal.h"

namespace {

struct NamedEntity {
  const char *text;
  size_t len;
  char ch;
};

// Each text ends in ';', so no row is a prefix of another and row order does not affect matching.
const NamedEntity kNamedEntities[] = {
    {"&quot;", 6, '"'}, {"&amp;", 5, '&'}, {"&gt;", 4, '>'}, {"&lt;", 4, '<'}, {"&apos;", 6, '\''},
};

// A numeric reference "&#x<hex>" or "&#<decimal>" at p, read the way
// scanf's %x and %d read (blanks, sign and, for hex, a 0x prefix allowed).
// Consumed through the next ';'; false when there is none or no number.
bool numeric_reference(const char *p, long *value, const char **next) {
  if (p[0] != '&' || p[1] != '#') return false;
  const char *semi = strchr(p + 2, ';');
  if (!semi) return false;
  char *end = nullptr;
  if (p[2] == 'x') {
    unsigned long v = strtoul(p + 3, &end, 16);
    // With no hex digits after the x, the decimal attempt below starts at the x itself and fails
    // too, so the text stays literal.
    if (end != p + 3) {
      *value = static_cast<long>(v);
      *next = semi + 1;
      return true;
    }
  }
  long v = strtol(p + 2, &end, 10);
  if (end == p + 2) return false;
  *value = v;
  *next = semi + 1;
  return true;
}

// A reference's value: its low byte in narrow output, all of it in wide.
template <typename Out>
Out from_reference(long value) {
  if constexpr (sizeof(Out) == 1)
    return static_cast<Out>(value & 0xFF);
  else
    return static_cast<Out>(value);
}
// A plain byte: wide output takes its value as a signed char.
template <typename Out>
Out from_byte(char byte) {
  return static_cast<Out>(static_cast<signed char>(byte));
}

const NamedEntity *named_entity_at(const char *p) {
  for (const NamedEntity &e : kNamedEntities)
    if (strncmp(p, e.text, e.len) == 0) return &e;
  return nullptr;
}

template <typename Out>
void xml_unescape(const char *text, Out *buf, size_t size) {
  if (!buf || size == 0) return;
  size_t n = 0;
  const char *p = text ? text : "";
  // One element is kept for the terminator; size is at least 1 here, so size - 1 cannot wrap.
  while (*p && n < size - 1) {
    if (*p == '&') {
      if (const NamedEntity *named = named_entity_at(p)) {
        buf[n++] = from_byte<Out>(named->ch);
        // Decoded characters are not scanned again: "&amp;lt;" yields "&lt;", not "<".
        p += named->len;
        continue;
      }
      long value;
      const char *next;
      if (numeric_reference(p, &value, &next)) {
        buf[n++] = from_reference<Out>(value);
        p = next;
        continue;
      }
    }
    // An ampersand that starts no recognised reference is copied like any other character.
    buf[n++] = from_byte<Out>(*p++);
  }
  buf[n] = 0;
}

// The escaped form of c, or the byte itself.
size_t xml_piece(wchar_t c, char piece[16]) {
  const char *named = nullptr;
  switch (c) {
    case L'&':
      named = "&amp;";
      break;
    case L'"':
      named = "&quot;";
      break;
    case L'<':
      named = "&lt;";
      break;
    case L'>':
      named = "&gt;";
      break;
    default:
      break;
  }
  if (named) {
    size_t len = strlen(named);
    memcpy(piece, named, len);
    return len;
  }
  // Carriage return, line feed and apostrophe lie below 128 but still take the numeric form.
  if (c != L'\r' && c != L'\n' && c != L'\'' && c < 128) {
    piece[0] = static_cast<char>(c);
    return 1;
  }
  u32 v = static_cast<u32>(c);
  char digits[8];
  size_t k = 0;
  // Digits come out lowest first and are copied back in reverse: U+2019 collects 9, 1, 0, 2 and
  // gives "&#x2019;".
  do {
    digits[k++] = kEscapeHexDigits[kEscapeUpper + (v & 0xF)];
    v >>= 4;
  } while (v);
  size_t len = 0;
  piece[len++] = '&';
  piece[len++] = '#';
  piece[len++] = 'x';
  while (k) piece[len++] = digits[--k];
  piece[len++] = ';';
  return len;
}

template <typename C>
void strip_markup(const C *text, C *buf, size_t size) {
  if (!buf || size == 0) return;
  size_t n = 0;
  // A flag, not a depth count: the first '>' closes the tag however many '<' came before it, and
  // an unclosed '<' drops the rest. "a<b>c</b>d" gives "acd".
  bool in_tag = false;
  for (const C *p = text; p && *p && n < size - 1; ++p) {
    if (*p == '<')
      in_tag = true;
    else if (*p == '>')
      in_tag = false;
    else if (!in_tag)
      buf[n++] = *p;
  }
  buf[n] = 0;
}

}  // namespace

void XmlUnescape(const char *text, char *buf, size_t size) { xml_unescape(text, buf, size); }

void XmlUnescapeToWcs(const char *text, wchar_t *buf, size_t count) {
  xml_unescape(text, buf, count);
}

void WcsXmlEscape(const wchar_t *text, char *buf, size_t size) {
  if (!buf || size == 0) return;
  size_t n = 0;
  for (const wchar_t *p = text; p && *p && n < size - 1; ++p) {
    char piece[16];
    size_t len = xml_piece(*p, piece);
    // A piece goes in whole or output ends, so no reference is cut. With size 6, "a&" gives "a":
    // "&amp;" needs 5 and only 4 remain.
    if (len > size - 1 - n) break;
    memcpy(buf + n, piece, len);
    n += len;
  }
  buf[n] = '\0';
}

void StrXmlEscape(const char *text, char *buf, size_t size) {
  if (!buf || size == 0) return;
  // Emptied first, so a NULL text or a failed allocation leaves a valid empty string.
  buf[0] = '\0';
  if (!text) return;
  size_t count = strlen(text) + 1;
  std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[count]);
  if (!wide) return;
  StrToWcs(text, wide.get(), count);
  WcsXmlEscape(wide.get(), buf, size);
}

void StrStripMarkup(const char *text, char *buf, size_t size) { strip_markup(text, buf, size); }

void WcsStripMarkup(const wchar_t *text, wchar_t *buf, size_t count) {
  strip_markup(text, buf, count);
}

void WcsToHexEntities(const wchar_t *text, char *buf, size_t size) {
  if (!buf || size == 0) return;
  size_t n = 0;
  for (const wchar_t *p = text; p && *p; ++p) {
    // Markup characters pass through unchanged here, unlike in WcsXmlEscape. The split at 126 must
    // match WcsHexEntitySize, or its size would not fit the output.
    if (*p <= 126) {
      if (n + 1 > size - 1) break;
      buf[n++] = static_cast<char>(*p);
      continue;
    }
    if (n + 8 > size - 1) break;
    u32 v = static_cast<u32>(*p);
    memcpy(buf + n, "&#x", 3);
    // Shifts of 12, 8, 4 and 0 take the digits highest first and keep leading zeros: 0x80 gives
    // "&#x0080;".
    for (int i = 0; i < 4; ++i)
      buf[n + 3 + i] = kEscapeHexDigits[kEscapeUpper + ((v >> (12 - 4 * i)) & 0xF)];
    buf[n + 7] = ';';
    n += 8;
  }
  buf[n] = '\0';
}

// Counts the terminator, so a buffer of this size holds the whole output: 'a' followed by U+2019
// needs 1 + 1 + 8 = 10. NULL gives 0, an empty text 1.
size_t WcsHexEntitySize(const wchar_t *text) {
  if (!text) return 0;
  size_t size = 1;
  for (const wchar_t *p = text; *p; ++p) size += *p < 127 ? 1 : 8;
  return size;
}
