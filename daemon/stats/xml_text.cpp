// Text replacement and XML escaping for the collector's lines.
#include "daemon/stats/xml_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/str.h"

namespace {

// A control character would let a value end a line or forge fields.
char *control_characters_as_references(char *text) {
  std::string out;
  for (const char *p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      // The longest reference, "&#127;", takes seven bytes with its terminator.
      char reference[8];
      snprintf(reference, sizeof reference, "&#%u;", c);
      out += reference;
    } else {
      out += *p;
    }
  }
  free(text);
  char *result = strdup(out.c_str());
  if (!result) abort();
  return result;
}

}  // namespace

char *text_replace_all(char *text, const char *find, const char *replacement, int *owned) {
  if (!text || !find || !replacement || !owned) {
    if (owned) *owned = 0;
    return nullptr;
  }
  const size_t find_length = strlen(find);
  size_t capacity = strlen(text) + 256;
  size_t length = 0;
  char *out = static_cast<char *>(malloc(capacity));
  if (!out) abort();
  auto append = [&](const char *piece, size_t n) {
    // The extra byte reserves room for the terminator written after the last append.
    while (length + n + 1 > capacity) {
      capacity *= 2;
      out = static_cast<char *>(realloc(out, capacity));
      if (!out) abort();
    }
    memcpy(out + length, piece, n);
    length += n;
  };
  const char *rest = text;
  // strstr finds an empty string at every position without advancing, so the loop would never end;
  // an empty find yields a plain copy.
  if (find_length) {
    // The search resumes after the match in the source, so replacements are never searched
    // themselves and "&" can become "&amp;".
    for (const char *hit; (hit = strstr(rest, find)) != nullptr; rest = hit + find_length) {
      append(rest, static_cast<size_t>(hit - rest));
      append(replacement, strlen(replacement));
    }
  }
  append(rest, strlen(rest));
  out[length] = '\0';
  // Freed only now because rest points into text until the last append.
  if (*owned) free(text);
  *owned = 1;
  return out;
}

char *xml_escape(const char *text) {
  // The ampersand must come first, or the "&lt;" made from "<" would turn into "&amp;lt;".
  static const char *const kEntities[][2] = {
      {"&", "&amp;"}, {"\"", "&quot;"}, {"'", "&apos;"}, {"<", "&lt;"}, {">", "&gt;"}};
  char *escaped = strdup(text);
  if (!escaped) abort();
  // Set from the start, so each pass frees the copy before it.
  int owned = 1;
  for (const auto &entity : kEntities)
    escaped = text_replace_all(escaped, entity[0], entity[1], &owned);
  // Runs last for the same reason: a newline's "&#10;" would otherwise have its ampersand escaped.
  return control_characters_as_references(escaped);
}
