// Field splitting and attribute reading.
#include "platform/strfields.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/str_generic.h"

int StrSplitFields(char *text, const char *delims, int count, ...) {
  if (!text || count <= 0) return 0;
  if (!delims) delims = ";, ";
  va_list ap;
  va_start(ap, count);
  int stored = 0;
  char *p = text;
  bool at_end = false;
  // A delimiter at the very end leaves at_end false, so "a," with count 2 stores "a" and then an
  // empty field.
  while (stored < count && !at_end) {
    while (*p == ' ') ++p;
    char *start = p;
    if (*p == '"') {
      // The closing quote and the character after it both end the field.
      start = p + 1;
      char *close = strchr(start, '"');
      if (!close) {
        at_end = true;
      } else if (!close[1]) {
        *close = 0;
        at_end = true;
      } else {
        close[0] = close[1] = 0;
        p = close + 2;
      }
    } else {
      // Blanks are skipped only before a field, so with the default set "a ,b" splits into "a", an
      // empty field and "b": the blank ends the first and the comma the second.
      char *end = p + strcspn(p, delims);
      if (!*end) {
        at_end = true;
      } else {
        *end = 0;
        p = end + 1;
      }
    }
    *va_arg(ap, char **) = start;
    ++stored;
  }
  va_end(ap);
  return stored;
}

namespace {

template <class C>
bool attr_start_ok(const C *text, const C *at) {
  // The test against text must come first: at[-1] lies before the buffer when the hit starts the
  // text.
  return at == text || at[-1] == '\t' || at[-1] == ' ' || at[-1] == '"';
}

template <class C>
int attr_value(const C *text, const C *name, C *buf, size_t size) {
  if (!buf) return 0;
  if (size) buf[0] = 0;
  if (!text || !name) return 0;
  size_t nlen = strg::len(name);
  if (nlen == 0) return 0;
  for (const C *hit = strg::find(text, name); hit; hit = strg::find(hit + nlen, name)) {
    // Rejects hits inside longer names, such as name in filename="x". hit[nlen + 1] is read only
    // after '=' was seen, so never past the terminator.
    if (!attr_start_ok(text, hit) || hit[nlen] != '=' || hit[nlen + 1] != '"') continue;
    const C *value = hit + nlen + 2;
    const C *close = value;
    while (*close && *close != '"') ++close;
    if (!*close) return 0;
    size_t vlen = static_cast<size_t>(close - value);
    strg::copy_n(buf, size, value, vlen);
    // The terminator needs a unit too: "abc" with size 3 leaves "ab" and returns 0.
    return vlen < size ? 1 : 0;
  }
  return 0;
}

template <class C, class Parse>
int attr_int(const C *text, const C *name, int *out, Parse parse) {
  if (!out) return 0;
  *out = -1;
  C value[256];
  // A value of 256 units or more comes back cut, so it counts as not found and leaves -1.
  if (!attr_value(text, name, value, 256)) return 0;
  C *end = nullptr;
  long v = parse(value, &end, 0);
  // Only a value that does not start with a number fails; "12px" reads as 12.
  if (end == value) return 0;
  *out = static_cast<int>(v);
  return 1;
}

}  // namespace

int StrAttrValue(const char *text, const char *name, char *buf, size_t size) {
  return attr_value(text, name, buf, size);
}
int WcsAttrValue(const wchar_t *text, const wchar_t *name, wchar_t *buf, size_t size) {
  return attr_value(text, name, buf, size);
}

int StrAttrInt(const char *text, const char *name, int *out) { return attr_int(text, name, out, strtol); }
int WcsAttrInt(const wchar_t *text, const wchar_t *name, int *out) {
  return attr_int(text, name, out, wcstol);
}
