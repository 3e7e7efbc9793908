// The table of user-interface languages: three-letter codes, Windows
// language identifiers (LCIDs), locale names, plural-rule groups and tags.
#pragma once

#include "platform/types.h"

struct language_row {
  char code3[4];
  u32 lcid;
  // Eight bytes of name and a zero word: "sr@latin" fills the eight and is
  // ended by the word, so both are one field here.
  char locale[12];
  u32 group;  // plural rule, for translate_set_plural_rule
  char tag[8];
};
static_assert(sizeof(language_row) == 32, "language rows are 32 bytes");

// Searches run through every row in order, the closing zero row included,
// and return the first match or NULL.
const language_row *LangFindByCode(const char *code3);
const language_row *LangFindByLocale(const char *locale);
const language_row *LangFindByLcid(int lcid);

const char *LangGetCode(const language_row *row);
u32 LangGetLcid(const language_row *row);
const char *LangGetLocale(const language_row *row);
u32 LangGetGroup(const language_row *row);
const char *LangGetTag(const language_row *row);

// The row of the interface language: the locale that "IDUS_LANG|en"
// translates to. A locale without a row is reported and English is used.
const language_row *current_language_entry();
