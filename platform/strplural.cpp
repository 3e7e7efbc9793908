// Choosing and formatting the plural form of a count.
#include <cstring>

#include "platform/format_check.h"
#include "platform/str.h"
#include "platform/strformat.h"

namespace {

// The alternative of forms that n selects (not cut at its bar).
const char *choose(const char *forms, int n) {
  const char *second = strchr(forms, '|');
  const char *third = second ? strchr(second + 1, '|') : nullptr;
  if (second) ++second;
  if (third) ++third;
  if (n == 1) return forms;
  if (n >= 2 && n <= 4) return second ? second : forms;
  if (third) return third;
  return second ? second : forms;
}

}  // namespace

void StrPluralFormat(const char *forms, int n, char *buf, size_t size) {
  if (!buf || size == 0) return;
  StrPrintf(buf, size, "%d", n);
  if (!forms) return;
  const char *alt = choose(forms, n);
  char form[256];
  StrCopyN(form, sizeof form, alt, strcspn(alt, "|"));
  // Forms may come from a translation: only a format that reads at most
  // the one int given is safe to use.
  if (!form[0] || !format_fits_arguments(form, "%d")) return;
  StrPrintf(buf, size, form, n);
}
