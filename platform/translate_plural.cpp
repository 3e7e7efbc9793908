// Plural forms of localisable texts: the rules that map a count to the index
// of a form, and the formatting of the form a count selects.
#include <cstring>

#include "platform/format_check.h"
#include "platform/str.h"
#include "platform/strformat.h"
#include "platform/translate.h"
#include "platform/types.h"

namespace {

// Goes by the last two digits, so 10 to 19, 110 and 111 count but 20 and 121 do not.
bool teen(u64 n) { return n % 100 >= 10 && n % 100 <= 19; }
bool ends_in_one(u64 n) { return n % 10 == 1 && n % 100 != 11; }
// 22 and 104 pass, while 12 to 14 and 112 are kept out by the teen check.
bool ends_in_two_to_four(u64 n) { return n % 10 >= 2 && n % 10 <= 4 && !teen(n); }

using PluralRule = unsigned (*)(u64 n);

// The position in the table is the rule number that translate_set_plural_rule takes, so reordering
// entries changes what a stored number means.
const PluralRule kRules[] = {
    [](u64) -> unsigned { return 0; },
    [](u64 n) -> unsigned { return n != 1; },
    [](u64 n) -> unsigned { return n > 1; },
    [](u64 n) -> unsigned { return ends_in_one(n) ? 0
                                   : n != 0       ? 1
                                                  : 2; },
    [](u64 n) -> unsigned { return n == 1   ? 0
                                   : n == 2 ? 1
                                            : 2; },
    [](u64 n) -> unsigned {
      if (n == 1) return 0;
      // 0, 19 and 101 give form 1; 20 and 100 give form 2.
      return n == 0 || (n % 100 >= 1 && n % 100 <= 19) ? 1 : 2;
    },
    [](u64 n) -> unsigned {
      if (ends_in_one(n)) return 0;
      return n % 10 >= 2 && !teen(n) ? 1 : 2;
    },
    [](u64 n) -> unsigned { return ends_in_one(n)           ? 0
                                   : ends_in_two_to_four(n) ? 1
                                                            : 2; },
    [](u64 n) -> unsigned { return n == 1             ? 0
                                   : n >= 2 && n <= 4 ? 1
                                                      : 2; },
    [](u64 n) -> unsigned { return n == 1                   ? 0
                                   : ends_in_two_to_four(n) ? 1
                                                            : 2; },
    [](u64 n) -> unsigned {
      u64 r = n % 100;
      return r == 1 ? 0 : r == 2 ? 1 : r == 3 || r == 4 ? 2 : 3;
    },
    [](u64 n) -> unsigned {
      if (n <= 2) return static_cast<unsigned>(n);
      u64 r = n % 100;
      // 103 gives 3, 111 gives 4; 100 and 102 leave remainders below 3 and give 5.
      return r >= 3 && r <= 10 ? 3 : r >= 11 ? 4 : 5;
    },
};
// Must match the range accepted by translate_set_plural_rule, because translate_plural indexes the
// table without a check.
static_assert(sizeof kRules / sizeof kRules[0] == 12, "one entry per plural rule");

}  // namespace

// The whole text is translated first and the form picked afterwards, so the translation may have
// another number of forms than the default.
char *translate_plural(const char *text, unsigned long n, char *out, size_t size) {
  const char *form = translate_ids(text);
  // Each step skips one bar: form 2 of "%lu file|%lu files" skips one and stays on "%lu files".
  for (unsigned k = kRules[translate_plural_rule()](n); k > 0; --k) {
    const char *bar = strchr(form, '|');
    if (!bar) break;  // fewer forms: the last one serves
    form = bar + 1;
  }
  // Declared outside the if because form may still point into it when the text is formatted.
  char copy[256];
  // A bar here means more forms follow; the cached text is shared, so the form is cut out in a
  // copy. The last form already ends at the terminator and is used in place.
  if (const char *bar = strchr(form, '|')) {
    StrCopyN(copy, sizeof copy, form, static_cast<size_t>(bar - form));
    form = copy;
  }
  // A translated form becomes a format: it may read the count and nothing else.
  if (format_fits_arguments(form, "%lu"))
    StrPrintf(out, size, form, n);
  else
    StrPrintf(out, size, "%lu", n);
  return out;
}
