#include "platform/translate.h"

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

// Runs checks in a freshly started copy of this test binary, so that process
// state (locale, text domain, product names) neither leaks in nor out. The
// checks return an empty string on success, else what went wrong.
template <typename Checks>
void in_fresh_process(Checks checks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = checks();
        fputs(failure.c_str(), stderr);
        _exit(failure.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

std::string expect_text(const char *message, const char *want) {
  const char *got = translate_ids(message);
  if (strcmp(got, want) == 0) return "";
  return std::string(message) + " gave \"" + got + "\", want \"" + want + "\"\n";
}

// A gettext message catalogue (.mo) holding the given translations.
void write_catalogue(const fs::path &file, std::vector<std::pair<std::string, std::string>> rows) {
  rows.emplace_back("", "Content-Type: text/plain; charset=UTF-8\n");
  std::sort(rows.begin(), rows.end());
  const u32 n = static_cast<u32>(rows.size());
  const u32 strings_at = 28 + 16 * n;
  std::vector<u32> words = {0x950412de, 0, n, 28, 28 + 8 * n, 0, strings_at};
  std::string strings;
  for (int translated = 0; translated < 2; ++translated)
    for (const auto &row : rows) {
      const std::string &s = translated ? row.second : row.first;
      words.push_back(static_cast<u32>(s.size()));
      words.push_back(strings_at + static_cast<u32>(strings.size()));
      strings += s;
      strings += '\0';
    }
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char *>(words.data()),
            static_cast<std::streamsize>(words.size() * sizeof(u32)));
  out << strings;
}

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
    EXPECT_EQ(translate_ids(message), first) << message;
  }
}

TEST(Translate, EqualTextsAtDifferentAddressesShareOneEntry) {
  static const char a[] = "IDUS_SHARED|shared text";
  static const char b[] = "IDUS_SHARED|shared text";
  ASSERT_NE(static_cast<const void *>(a), static_cast<const void *>(b));
  EXPECT_EQ(translate_ids(a), translate_ids(b));
}

TEST(Translate, TextWithoutBarAborts) {
  EXPECT_DEATH(translate_ids("IDUS_NO_BAR"), "");
}

TEST(Translate, ProductNamesStartAsPlaceholderWordAndRuleOne) {
  in_fresh_process([] {
    std::string failure =
        expect_text("IDUS_NAMES|${ProductNameShort} ${ProductName}", "PRODUCT PRODUCT");
    if (translate_plural_rule() != 1) failure += "plural rule is not 1\n";
    return failure;
  });
}

TEST(Translate, SetDomainRebuildsTextsWithNewNames) {
  in_fresh_process([] {
    static const char message[] = "IDUS_ABOUT|${ProductNameShort} is ${ProductName}";
    std::string failure = expect_text(message, "PRODUCT is PRODUCT");
    translate_set_domain(nullptr, "Appliance One", "A1");
    failure += expect_text(message, "A1 is Appliance One");
    translate_set_domain(nullptr, nullptr, "A2");
    failure += expect_text(message, "A2 is Appliance One");
    // Names holding placeholders are inserted as they are, not expanded again.
    translate_set_domain(nullptr, "x${ProductName}", "${ProductName}${ProductNameShort}");
    failure += expect_text(message, "${ProductName}${ProductNameShort} is x${ProductName}");
    failure += expect_text("IDUS_SPLIT|${Product${ProductName}Name}", "${Productx${ProductName}Name}");
    return failure;
  });
}

TEST(Translate, CatalogueTranslationWinsAndGetsNames) {
  in_fresh_process([] {
    const fs::path dir = fs::temp_directory_path() / ("translate_test." + std::to_string(getpid()));
    write_catalogue(dir / "C.UTF-8" / "LC_MESSAGES" / "trov.mo",
                    {{"IDUS_GREETING", "Hallo ${ProductName}"},
                     {"IDUS_LANG", "de"},
                     {"IDUS_COUNT", "%d Dateien in %s"},
                     {"IDUS_BAD_FORMAT", "%s Dateien"}});
    unsetenv("LANGUAGE");
    if (!setlocale(LC_ALL, "C.UTF-8")) return std::string("no C.UTF-8 locale\n");
    translate_set_domain(dir.c_str(), "Sentinel", "S");
    std::string failure = expect_text("IDUS_GREETING|Hello ${ProductName}", "Hallo Sentinel");
    failure += expect_text("IDUS_LANG|en", "de");
    failure += expect_text("IDUS_MISSING|left as written", "left as written");
    // A translation is a printf format only when it reads the default's arguments.
    failure += expect_text("IDUS_COUNT|%d files in %s", "%d Dateien in %s");
    failure += expect_text("IDUS_BAD_FORMAT|%d files", "%d files");
    fs::remove_all(dir);
    return failure;
  });
}

TEST(Translate, PluralRuleAcceptsOnlyKnownRules) {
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
  static const auto *messages = [] {
    auto *v = new std::vector<std::string>;
    for (int i = 0; i < kTexts; ++i)
      v->push_back("IDUS_CONCURRENT_" + std::to_string(i) + "|text " + std::to_string(i));
    return v;
  }();

  std::vector<std::vector<const char *>> seen(kThreads, std::vector<const char *>(kTexts));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &seen] {
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kTexts; ++i) {
          const int k = (i + t * 37) % kTexts;  // each thread starts elsewhere
          seen[t][k] = translate_ids((*messages)[k].c_str());
        }
    });
  for (auto &th : threads) th.join();

  for (int i = 0; i < kTexts; ++i) {
    EXPECT_EQ(std::string(seen[0][i]), "text " + std::to_string(i));
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << "text " << i;
  }
}

}  // namespace
