/*
 * Exercises the translation lookup, its cache and the plural formatting through their public
 * functions. The cache, product names, text domain and plural rule are shared by the whole
 * process, so tests that depend on their starting values or change the domain run through
 * in_fresh_process, collecting mismatches in a string that they return. Tests that only need a
 * certain plural rule hold a PluralRuleScope instead. Since the cache keeps the message pointers,
 * messages are literals, static data or deliberately unfreed strings. Catalogue tests write a
 * temporary catalogue, select its locale and bind the domain before the first lookup.
 */
#include "platform/translate.h"

#include "platform/catalogue_testutil.h"
#include "platform/fresh_process_testutil.h"
#include "platform/types.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using catalogue_test::write_catalogue;
using fresh_process::in_fresh_process;

// Returns the mismatch as text instead of asserting, so a fresh-process body can join several
// results with += and return them; no text means a match.
std::string expect_text(const char *message, const char *want) {
  const char *got = translate_ids(message);
  if (strcmp(got, want) == 0) return "";
  return std::string(message) + " gave \"" + got + "\", want \"" + want + "\"\n";
}

// Only the first bar separates the id from the text. Later bars stay in the result, and both the
// id and the text may be empty.
TEST(Translate, DefaultTextAfterTheFirstBar) {
  const std::pair<const char *, const char *> cases[] = {
      {"IDUS_CMDL_HELP|show help and quit", "show help and quit"},
      {"IDUS_LANG|en", "en"},
      {"IDUS_TWO_BARS|first|second", "first|second"},
      {"IDUS_EMPTY|", ""},
      {"|no identifier", "no identifier"},
  };
  for (const auto &[message, want] : cases) {
    const char *first = translate_ids(message);
    EXPECT_STREQ(first, want);
    // Compares pointers, not wording: the second call must be answered from the cache entry that
    // the first one made.
    EXPECT_EQ(translate_ids(message), first) << message;
  }
}

// The cache orders its keys with strcmp, so equal contents meet in one entry whatever their
// addresses.
TEST(Translate, EqualTextsAtDifferentAddressesShareOneEntry) {
  static const char a[] = "IDUS_SHARED|shared text";
  static const char b[] = "IDUS_SHARED|shared text";
  // Guards the premise: with one shared address the test would also pass for a cache keyed by
  // address.
  ASSERT_NE(static_cast<const void *>(a), static_cast<const void *>(b));
  EXPECT_EQ(translate_ids(a), translate_ids(b));
}

TEST(Translate, TextWithoutBarAborts) {
  EXPECT_DEATH(translate_ids("IDUS_NO_BAR"), "");
}

// Needs a process in which no other test has set names or a rule, as both outlive the test that
// sets them.
TEST(Translate, ProductNamesStartAsPlaceholderWordAndRuleOne) {
  in_fresh_process([] {
    std::string failure =
        expect_text("IDUS_NAMES|${ProductNameShort} ${ProductName}", "PRODUCT PRODUCT");
    if (translate_plural_rule() != 1) failure += "plural rule is not 1\n";
    return failure;
  });
}

// Each translate_set_domain call drops the cache, so the same message is built again with the
// names then in force.
TEST(Translate, SetDomainRebuildsTextsWithNewNames) {
  in_fresh_process([] {
    static const char message[] = "IDUS_ABOUT|${ProductNameShort} is ${ProductName}";
    std::string failure = expect_text(message, "PRODUCT is PRODUCT");
    translate_set_domain(nullptr, "Appliance One", "A1");
    failure += expect_text(message, "A1 is Appliance One");
    // A null name keeps the earlier one: only the short name changes, and "Appliance One" stays.
    translate_set_domain(nullptr, nullptr, "A2");
    failure += expect_text(message, "A2 is Appliance One");
    // Names holding placeholders are inserted as they are, not expanded again.
    translate_set_domain(nullptr, "x${ProductName}", "${ProductName}${ProductNameShort}");
    failure += expect_text(message, "${ProductName}${ProductNameShort} is x${ProductName}");
    // The outer "${Product" is no complete placeholder and is copied character by character. The
    // inner "${ProductName}" is replaced, and the pieces around it are not joined and matched
    // again.
    failure += expect_text("IDUS_SPLIT|${Product${ProductName}Name}", "${Productx${ProductName}Name}");
    return failure;
  });
}

TEST(Translate, CatalogueTranslationWinsAndGetsNames) {
  in_fresh_process([] {
    // The process id keeps the directories of simultaneous runs apart.
    const fs::path dir = fs::temp_directory_path() / ("translate_test." + std::to_string(getpid()));
    // The path follows gettext's layout of locale name, category and domain; "trov" has to equal
    // getstring_domain or no lookup finds the file.
    write_catalogue(dir / "C.UTF-8" / "LC_MESSAGES" / "trov.mo",
                    {{"IDUS_GREETING", "Hallo ${ProductName}"},
                     {"IDUS_LANG", "de"},
                     {"IDUS_COUNT", "%d Dateien in %s"},
                     {"IDUS_BAD_FORMAT", "%s Dateien"},
                     {"IDUS_FILES", "%lu Datei|%lu Dateien|%lu Dateien!"},
                     {"IDUS_BAD_FILES", "%lu Datei|%s Dateien"}});
    // GNU gettext prefers LANGUAGE to the locale's own name, so a value from the environment could
    // lead the lookup away from this catalogue.
    unsetenv("LANGUAGE");
    if (!setlocale(LC_ALL, "C.UTF-8")) return std::string("no C.UTF-8 locale\n");
    translate_set_domain(dir.c_str(), "Sentinel", "S");
    // Names are substituted after the lookup, so placeholders in a translation are replaced just
    // like those in a default text.
    std::string failure = expect_text("IDUS_GREETING|Hello ${ProductName}", "Hallo Sentinel");
    failure += expect_text("IDUS_LANG|en", "de");
    // gettext hands back the id itself when it has no entry, and lookup takes that as the sign to
    // use the default.
    failure += expect_text("IDUS_MISSING|left as written", "left as written");
    // A translation is a printf format only when it reads the default's arguments.
    failure += expect_text("IDUS_COUNT|%d files in %s", "%d Dateien in %s");
    failure += expect_text("IDUS_BAD_FORMAT|%d files", "%d files");
    // Plural texts may gain forms in a translation; each form is checked.
    failure += expect_text("IDUS_FILES|%lu file|%lu files", "%lu Datei|%lu Dateien|%lu Dateien!");
    // The first translated form would fit, but "%s Dateien" fits no default form, and one misfit
    // rejects the entire translation.
    failure += expect_text("IDUS_BAD_FILES|%lu file|%lu files", "%lu file|%lu files");
    fs::remove_all(dir);
    return failure;
  });
}

TEST(Translate, PluralRuleAcceptsOnlyKnownRules) {
  // The steps build on each other: 12 and -1 are refused, so the 11 stored before them must still
  // be there. The last step puts back the initial rule 1 for later tests.
  const std::pair<int, int> steps[] = {{0, 0}, {11, 11}, {12, 11}, {-1, 11}, {5, 5}, {1, 1}};
  for (const auto &[rule, want] : steps) {
    translate_set_plural_rule(rule);
    EXPECT_EQ(translate_plural_rule(), want) << "after " << rule;
  }
}

// Several threads translating an overlapping set of texts all get the
// default wording and, for each text, one and the same pointer.
TEST(Translate, ConcurrentCallersShareEntries) {
  constexpr int kTexts = 200;
  constexpr int kThreads = 6;
  // Never freed on purpose: the cache holds pointers into these strings, and later tests in the
  // process still compare against them.
  static const auto *messages = [] {
    auto *v = new std::vector<std::string>;
    for (int i = 0; i < kTexts; ++i)
      v->push_back("IDUS_CONCURRENT_" + std::to_string(i) + "|text " + std::to_string(i));
    return v;
  }();

  // Sized before the threads start, and each thread writes only its own row, so the results need
  // no lock.
  std::vector<std::vector<const char *>> seen(kThreads, std::vector<const char *>(kTexts));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &seen] {
      // The first round has threads racing to build entries; later rounds find the entries already
      // cached.
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kTexts; ++i) {
          // Thread 2 starts at text 74 and wraps to 0 after 199, so threads meet the same texts at
          // different moments.
          const int k = (i + t * 37) % kTexts;  // each thread starts elsewhere
          seen[t][k] = translate_ids((*messages)[k].c_str());
        }
    });
  for (auto &th : threads) th.join();

  for (int i = 0; i < kTexts; ++i) {
    EXPECT_EQ(std::string(seen[0][i]), "text " + std::to_string(i));
    // Equal pointers prove that one entry won each race; the wording then needs checking for
    // thread 0 only.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << "text " << i;
  }
}

// Restores the process's plural rule when a test is done with it.
class PluralRuleScope {
 public:
  // The old rule is read in the initialiser, before the body replaces it.
  explicit PluralRuleScope(int rule) : saved_(translate_plural_rule()) {
    translate_set_plural_rule(rule);
  }
  ~PluralRuleScope() { translate_set_plural_rule(saved_); }
  PluralRuleScope(const PluralRuleScope &) = delete;
  PluralRuleScope &operator=(const PluralRuleScope &) = delete;

 private:
  int saved_;
};

// Runs translate_plural on a buffer one byte longer than the size it is told. The extra '#' must
// survive, which shows that nothing was written past the end.
std::string plural(const char *text, unsigned long n, size_t size = 512) {
  std::vector<char> out(size + 1, '#');
  EXPECT_EQ(translate_plural(text, n, out.data(), size), out.data());
  EXPECT_EQ(out[size], '#') << "wrote past size";
  return std::string(out.data());
}

// Cases sit on the edges of each rule, such as 1, 11, 21, 101 and 111, where the last digit and
// the last two digits disagree.
TEST(TranslatePlural, EveryRuleMapsCountsToItsForms) {
  struct Case {
    int rule;
    unsigned long n;
    int form;
  };
  const unsigned long kMax = ~0UL;  // ends in ...615
  const Case cases[] = {
      {0, 0, 0},    {0, 1, 0},    {0, 2, 0},     {0, 101, 0},
      {1, 0, 1},    {1, 1, 0},    {1, 2, 1},     {1, 11, 1},
      {2, 0, 0},    {2, 1, 0},    {2, 2, 1},
      {3, 1, 0},    {3, 21, 0},   {3, 11, 1},    {3, 5, 1},     {3, 0, 2},
      {4, 1, 0},    {4, 2, 1},    {4, 3, 2},     {4, 0, 2},
      {5, 1, 0},    {5, 0, 1},    {5, 19, 1},    {5, 101, 1},   {5, 119, 1},  {5, 20, 2},
      {5, 100, 2},
      {6, 1, 0},    {6, 21, 0},   {6, 11, 2},    {6, 2, 1},     {6, 25, 1},   {6, 12, 2},
      {6, 10, 2},   {6, 0, 2},
      {7, 1, 0},    {7, 21, 0},   {7, 2, 1},     {7, 22, 1},    {7, 104, 1},  {7, 5, 2},
      {7, 11, 2},   {7, 12, 2},   {7, 25, 2},    {7, 111, 2},   {7, 0, 2},    {7, kMax, 2},
      {8, 1, 0},    {8, 2, 1},    {8, 4, 1},     {8, 5, 2},     {8, 22, 2},   {8, 0, 2},
      {9, 1, 0},    {9, 21, 2},   {9, 22, 1},    {9, 12, 2},    {9, 5, 2},    {9, 0, 2},
      {10, 1, 0},   {10, 101, 0}, {10, 2, 1},    {10, 203, 2},  {10, 4, 2},   {10, 5, 3},
      {10, 0, 3},   {10, 111, 3},
      {11, 0, 0},   {11, 1, 1},   {11, 2, 2},    {11, 3, 3},    {11, 10, 3},  {11, 103, 3},
      {11, 11, 4},  {11, 99, 4},  {11, 111, 4},  {11, 100, 5},  {11, 102, 5}, {11, kMax, 4},
  };
  for (const Case &c : cases) {
    PluralRuleScope rule(c.rule);
    // Each form starts with its own index, so the output names the form chosen: rule 7 with 22
    // gives "1:22". Six forms are needed because rule 11 reaches index 5.
    EXPECT_EQ(plural("IDUS_PL_SIX|0:%lu|1:%lu|2:%lu|3:%lu|4:%lu|5:%lu", c.n),
              std::to_string(c.form) + ":" + std::to_string(c.n))
        << "rule " << c.rule << ", n " << c.n;
  }
}

// Rule 7 asks for form 2 when the count is 5, but the texts here have one or two forms.
TEST(TranslatePlural, FormsBeyondTheTextTakeItsLast) {
  PluralRuleScope rule(7);
  EXPECT_EQ(plural("IDUS_PL_TWO|%lu file|%lu files", 5), "5 files");
  EXPECT_EQ(plural("IDUS_PL_ONE|%lu items", 1), "1 items");
  EXPECT_EQ(plural("IDUS_PL_NONE|none", 5), "none");
}

TEST(TranslatePlural, InnerFormsAreCutAtTheirBufferTheLastIsWhole) {
  PluralRuleScope rule(1);
  // Static because the cache keeps the pointer to the text after the test returns.
  static const std::string long_form = std::string(300, 'x');
  static const std::string text = "IDUS_PL_LONG|" + long_form + "|" + long_form;
  // Count 1 picks form 0, which goes through the 256-byte buffer and loses 45 of its 300
  // characters; count 2 picks the last form, which is formatted in place.
  EXPECT_EQ(plural(text.c_str(), 1), long_form.substr(0, 255));
  EXPECT_EQ(plural(text.c_str(), 2), long_form);
}

TEST(TranslatePlural, OutputStaysWithinSize) {
  PluralRuleScope rule(1);
  // Size 4 leaves room for three characters and the terminator, so "12345 files" becomes "123".
  EXPECT_EQ(plural("IDUS_PL_CUT|%lu file|%lu files", 12345, 4), "123");
  EXPECT_EQ(plural("IDUS_PL_CUT|%lu file|%lu files", 7, 1), "");
}

// Forms of a translation are formats: one that reads more than the count
// is not used, even when the whole text reads what the default text reads.
TEST(TranslatePlural, TranslatedFormsReadOnlyTheCount) {
  in_fresh_process([] {
    const fs::path dir = fs::temp_directory_path() / ("plural_test." + std::to_string(getpid()));
    // The shifted entry has two conversions in total, as the default has, but both in one form;
    // only a check form by form notices that.
    write_catalogue(dir / "C.UTF-8" / "LC_MESSAGES" / "trov.mo",
                    {{"IDUS_PL_FILES", "%lu Datei|%lu Dateien"},
                     {"IDUS_PL_SHIFTED", "%lu %lu Dateien|Datei"},
                     {"IDUS_PL_WIDE", "%ls Datei|%lu Dateien"}});
    unsetenv("LANGUAGE");
    if (!setlocale(LC_ALL, "C.UTF-8")) return std::string("no C.UTF-8 locale\n");
    // Null names leave the product names alone; the call is needed for binding the directory.
    translate_set_domain(dir.c_str(), nullptr, nullptr);
    struct Check {
      const char *text;
      unsigned long n;
      const char *want;
    };
    const Check checks[] = {
        {"IDUS_PL_FILES|%lu file|%lu files", 1, "1 Datei"},
        {"IDUS_PL_FILES|%lu file|%lu files", 3, "3 Dateien"},
        // A form reading more than the count: the whole translation is refused.
        {"IDUS_PL_SHIFTED|%lu file|%lu files", 1, "1 file"},
        {"IDUS_PL_SHIFTED|%lu file|%lu files", 3, "3 files"},
        // Reads other arguments than the default text: the default is used.
        {"IDUS_PL_WIDE|%lu file|%lu files", 1, "1 file"},
    };
    std::string failure;
    for (const Check &c : checks) {
      char out[64];
      translate_plural(c.text, c.n, out, sizeof out);
      if (strcmp(out, c.want) != 0)
        failure += std::string(c.text) + " gave \"" + out + "\", want " + c.want + "\n";
    }
    fs::remove_all(dir);
    return failure;
  });
}

}  // namespace
