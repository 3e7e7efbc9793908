// The language table and its searches.
#include "platform/language_table.h"

#include <cstring>

namespace {

// Row order counts, because a search stops at the first match. "ESL" and 0x340A stand in many
// rows, and both find the es_419 row since it comes first; the later ESL rows are reached by
// locale alone.
const language_row kLanguages[] = {
    {"ARE", 0x0C01, "ar", 11, "ar-eg"},      {"BGR", 0x0402, "bg", 1, "bg-bg"},
    {"CHS", 0x0804, "zh_CN", 0, "zh-cn"},    {"CHT", 0x0404, "zh_TW", 0, "zh-tw"},
    {"CSY", 0x0405, "cs", 8, "cs-cz"},       {"DAN", 0x0406, "da", 1, "da-dk"},
    {"DEU", 0x0407, "de", 1, "de-de"},       {"ENU", 0x0409, "en", 1, "en-us"},
    {"ESN", 0x0C0A, "es", 1, "es-es"},       {"ESL", 0x340A, "es_419", 1, "es-cl"},
    {"ESL", 0x340A, "es_AR", 1, "es-ar"},    {"ESL", 0x340A, "es_BO", 1, "es-bo"},
    {"ESL", 0x340A, "es_CO", 1, "es-co"},    {"ESL", 0x340A, "es_CL", 1, "es-cl"},
    {"ESL", 0x340A, "es_CR", 1, "es-cr"},    {"ESL", 0x340A, "es_DO", 1, "es-do"},
    {"ESL", 0x340A, "es_EC", 1, "es-ec"},    {"ESL", 0x340A, "es_SV", 1, "es-sv"},
    {"ESL", 0x340A, "es_GT", 1, "es-gt"},    {"ESL", 0x340A, "es_HN", 1, "es-hn"},
    {"ESL", 0x340A, "es_MX", 1, "es-mx"},    {"ESL", 0x340A, "es_NI", 1, "es-ni"},
    {"ESL", 0x340A, "es_PA", 1, "es-pa"},    {"ESL", 0x340A, "es_PY", 1, "es-py"},
    {"ESL", 0x340A, "es_PE", 1, "es-pe"},    {"ESL", 0x340A, "es_PR", 1, "es-pr"},
    {"ESL", 0x340A, "es_US", 1, "es-mx"},    {"ESL", 0x340A, "es_UY", 1, "es-uy"},
    {"ESL", 0x340A, "es_VE", 1, "es-ve"},    {"ETI", 0x0425, "et", 1, "et-ee"},
    {"FIN", 0x040B, "fi", 1, "fi-fi"},       {"FRA", 0x040C, "fr", 2, "fr-fr"},
    {"FRC", 0x0C0C, "fr_CA", 2, "fr-ca"},    {"HRV", 0x041A, "hr", 7, "hr-hr"},
    {"HUN", 0x040E, "hu", 1, "hu-hu"},       {"ITA", 0x0410, "it", 1, "it-it"},
    {"JPN", 0x0411, "ja", 0, "ja-jp"},       {"KKZ", 0x043F, "kk", 0, "kk-kz"},
    {"KOR", 0x0412, "ko", 0, "ko-kr"},       {"NLD", 0x0413, "nl", 1, "nl-nl"},
    {"NOR", 0x0414, "nb", 1, "nb-no"},       {"PLK", 0x0415, "pl", 9, "pl-pl"},
    {"PTB", 0x0416, "pt_BR", 2, "pt-br"},    {"PTG", 0x0816, "pt", 1, "pt-pt"},
    {"ROM", 0x0418, "ro", 5, "ro-ro"},       {"RUS", 0x0419, "ru", 7, "ru-ru"},
    {"SKY", 0x041B, "sk", 8, "sk-sk"},       {"SLV", 0x0424, "sl", 10, "sl-si"},
    {"SRL", 0x081A, "sr@latin", 7, "sr-rs"}, {"SVE", 0x041D, "sv", 1, "sv-se"},
    {"THA", 0x041E, "th", 0, "th-th"},       {"TRK", 0x041F, "tr", 0, "tr-tr"},
    {"UKR", 0x0422, "uk", 7, "uk-ua"},       {"", 0, "", 0, ""},
};
// The count includes the closing zero row, so adding a language means raising 54 as well.
static_assert(sizeof kLanguages / sizeof kLanguages[0] == 54, "53 languages and the zero row");

// Returns a pointer into the static table, so the row stays valid for the whole run and is not to
// be freed.
template <class Match>
const language_row *find(Match match) {
  // Visiting the closing row means that 0 or an empty string finds that row, not null:
  // LangFindByLcid(0) passes 53 rows and returns the 54th.
  for (const language_row &row : kLanguages)
    if (match(row)) return &row;
  return nullptr;
}

}  // namespace

// The comparison is exact and case-sensitive, and code3 must not be null because strcmp reads it.
const language_row *LangFindByCode(const char *code3) {
  return find([code3](const language_row &r) { return strcmp(r.code3, code3) == 0; });
}

// Only a whole name matches: "pt" does not find the pt_BR row, and "de_DE" finds nothing because
// the row says "de".
const language_row *LangFindByLocale(const char *locale) {
  return find([locale](const language_row &r) { return strcmp(r.locale, locale) == 0; });
}

const language_row *LangFindByLcid(int lcid) {
  // The cast makes both sides unsigned; a negative lcid becomes a large value that no row holds.
  return find([lcid](const language_row &r) { return r.lcid == static_cast<u32>(lcid); });
}

// The getters read through row without a test, so a search result must be checked for null first.
// The strings returned are the row's own arrays.
const char *LangGetCode(const language_row *row) { return row->code3; }
u32 LangGetLcid(const language_row *row) { return row->lcid; }
const char *LangGetLocale(const language_row *row) { return row->locale; }
u32 LangGetGroup(const language_row *row) { return row->group; }
const char *LangGetTag(const language_row *row) { return row->tag; }
