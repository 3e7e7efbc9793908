// First cut of the localisable-text lookup: the default text after the bar.
#include "platform/translate.h"

#include <cstdlib>
#include <cstring>

const char *translate_ids(const char *message) {
  const char *bar = strchr(message, '|');
  if (!bar) abort();
  return bar + 1;
}

void translate_set_domain(const char *, const char *, const char *) {}

void translate_set_plural_rule(int) {}
