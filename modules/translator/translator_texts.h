// The texts the translation module has by id: the event message ids of the
// platform's own error numbers and their texts (generated at build time),
// and the module's own texts.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct TranslatorText {
  uint32_t id;
  const char *text;  // UTF-8
};

extern const TranslatorText kTranslatorTexts[];
extern const size_t kTranslatorTextCount;

// The text of id, or none.
const char *translator_text(uint32_t id);
