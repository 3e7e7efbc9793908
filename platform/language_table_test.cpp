/*
 * Checks the table searches with known rows, with the closing zero row and with keys that have no
 * row, then the choice of the interface language. For that choice a helper writes a small message
 * catalogue, points the translation layer at it and asks for the current row. Those tests run in a
 * fresh process, because locale, environment and translation domain are shared by the whole
 * process.
 */
#include "platform/language_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/catalogue_testutil.h"
#include "platform/fresh_process_testutil.h"
#include "platform/translate.h"

namespace {

using fresh_process::in_fresh_process;

TEST(LanguageTable, Searches) {
  const language_row *esl = LangFindByCode("ESL");
  ASSERT_NE(esl, nullptr);
  EXPECT_STREQ(LangGetLocale(esl), "es_419");
  // Code and LCID must lead to the same row, the first of those that share them.
  EXPECT_EQ(LangFindByLcid(0x340A), esl);
  EXPECT_STREQ(LangGetTag(LangFindByLocale("es_US")), "es-mx");

  const language_row *sr = LangFindByLocale("sr@latin");  // fills its eight bytes
  ASSERT_NE(sr, nullptr);
  EXPECT_STREQ(LangGetCode(sr), "SRL");
  EXPECT_EQ(LangGetLcid(sr), 0x081Au);
  EXPECT_EQ(LangGetGroup(sr), 7u);
  EXPECT_STREQ(LangGetTag(sr), "sr-rs");

  const language_row *zero = LangFindByLcid(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(LangFindByLocale(""), zero);
  EXPECT_EQ(LangFindByCode(""), zero);
  EXPECT_STREQ(LangGetLocale(zero), "");
  // "ARE" is row 0, so the distance 53 is the index of the zero row, last of 54.
  EXPECT_EQ(zero - LangFindByCode("ARE"), 53);

  EXPECT_EQ(LangFindByLcid(0x9999), nullptr);
  EXPECT_EQ(LangFindByLocale("xx"), nullptr);
  EXPECT_EQ(LangFindByCode("ENG"), nullptr);
}

TEST(LanguageTable, PluralGroupsOfTheLanguages) {
  const std::pair<const char *, u32> cases[] = {
      {"ar", 11},   {"cs", 8}, {"pl", 9}, {"sl", 10}, {"ro", 5}, {"fr_CA", 2},
      {"pt_BR", 2}, {"pt", 1}, {"ja", 0}, {"tr", 0},  {"uk", 7}, {"en", 1},
  };
  for (const auto &[locale, group] : cases) {
    const language_row *row = LangFindByLocale(locale);
    // Stops here on a missing row, which LangGetGroup would otherwise dereference.
    ASSERT_NE(row, nullptr) << locale;
    EXPECT_EQ(LangGetGroup(row), group) << locale;
  }
}

TEST(LanguageTable, CurrentLanguageWithoutCatalogueIsEnglish) {
  const language_row *row = current_language_entry();
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(LangGetLocale(row), "en");
  EXPECT_EQ(LangGetLcid(row), 0x409u);
}

// The catalogue names the language through the translation of IDUS_LANG.
std::string current_locale_with_catalogue(const char *lang, int calls) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("language_test." + std::to_string(getpid()));
  catalogue_test::write_catalogue(dir / "C.UTF-8" / "LC_MESSAGES" / "trov.mo",
                                  {{"IDUS_LANG", lang}});
  // In gettext lookups LANGUAGE takes precedence over the locale, so a value from the caller's
  // environment could hide the test catalogue.
  unsetenv("LANGUAGE");
  if (!setlocale(LC_ALL, "C.UTF-8")) return "no C.UTF-8 locale";
  translate_set_domain(dir.c_str(), nullptr, nullptr);
  const language_row *row = nullptr;
  for (int i = 0; i < calls; ++i) row = current_language_entry();
  // The catalogue can go before row is read, since row points into the static table.
  fs::remove_all(dir);
  return row ? LangGetLocale(row) : "<null>";
}

TEST(LanguageTable, CurrentLanguageFromTheCatalogue) {
  in_fresh_process([] {
    const std::string got = current_locale_with_catalogue("de", 1);
    return got == "de" ? "" : "got " + got + "\n";
  });
}

TEST(LanguageTable, UnknownLanguageFallsBackToEnglishOnceReported) {
  in_fresh_process(
      [] {
        // Three calls are to give one warning, because current_language_entry keeps the last
        // reported pointer in a static.
        const std::string got = current_locale_with_catalogue("xx_YY", 3);
        return got == "en" ? "" : "got " + got + "\n";
      },
      "^warning\\[[0-9a-f]*\\]: Unknown interface language xx_YY, using en\n$");
}

}  // namespace
