// Reentrant tokenising and whole-string integer parsing.
#include <cstdlib>

#include "platform/str.h"
#include "platform/str_generic.h"

char *StrTok(char *s, const char *delims, char **save) { return strg::tok(s, delims, save); }
wchar_t *WcsTok(wchar_t *s, const wchar_t *delims, wchar_t **save) {
  return strg::tok(s, delims, save);
}

int StrToInt(const char *s, int *out, int base) {
  if (!s) return 1;
  char *end = nullptr;
  long long v = strtoll(s, &end, base);
  // Keeps the low 32 bits, so 4294967297 gives 1, and is stored before the check below: "12x"
  // leaves 12 in out yet returns 1.
  if (out) *out = static_cast<int>(static_cast<u32>(v));
  return (*s && end && *end == 0) ? 0 : 1;
}
