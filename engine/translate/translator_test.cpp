// The translation wrapper over the product's module directory, and the
// option lists it hands the module, seen through the scripted companion.
#include "engine/translate/translator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/disklog_render.h"
#include "platform/event_log.h"
#include "platform/event_record.h"

namespace {

// Runs the wrapper against a real module directory and compares texts, records and languages with
// fixed expectations; the option lists and the name-value parser are tested without a module. The
// fixture installs the translator and routes log text into stderr_lines, which SetUp empties, so a
// test can search for the lines its own calls caused.
std::string stderr_lines;
long capture_text(const char *text) {
  stderr_lines += text;
  stderr_lines += "\n";
  return 0;
}

class Translator : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MODMAPDIR", TRANSLATE_TEST_MODMAPDIR, 1);
    // Skipping returns from SetUp before the log or translator is touched; TearDown still runs and
    // only clears two hooks.
    if (access(TRANSLATE_TEST_MODULE_DIR "zm000_64.dat", R_OK) != 0)
      GTEST_SKIP() << "no signed module directory";
    event_log_init();
    event_log_set_forwarding(1);
    // Lets events of every class through, so that the reports reach capture_text.
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    log_zorvs_s.text_callback = capture_text;
    stderr_lines.clear();
    translator_module_create(TRANSLATE_TEST_MODULE_DIR, nullptr);
  }
  void TearDown() override {
    log_zorvs_s.text_callback = nullptr;
    // Removes the renderer that translator_install set. The wrapper itself stays installed until
    // the next SetUp replaces it.
    DisklogAllocInstall(nullptr);
  }
};

// A parameter record with the given parameter text (ASCII).
std::string record_of(u32 event_id, const std::string &params) {
  std::u16string wide(params.begin(), params.end());
  std::string r(28, '\0');
  // 16 bytes of block header plus two per unit, terminator included: "ab" gives 16 + 2 * 3 = 22.
  const u32 block_size = 16 + 2 * static_cast<u32>(wide.size() + 1);
  // Values that pass report_record's checks: a 28-byte header, kind 1 and a body starting at 28.
  const u32 header[7] = {28, 1, 0, 28, 0, 0, 1};
  memcpy(&r[0], header, sizeof header);
  // The last 16 is the string's offset from the start of the block, directly after these four
  // words.
  const u32 block[4] = {16, block_size, event_id, 16};
  r.append(reinterpret_cast<const char *>(block), sizeof block);
  r.append(reinterpret_cast<const char *>(wide.c_str()), 2 * (wide.size() + 1));
  return r;
}

TEST_F(Translator, TextsByIdAndTheMissingOnesReport) {
  char *text = translator_get_text(0x1410000A);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Invalid argument");
  free(text);
  // 42 is 0x2a, the form in which the report prints it.
  EXPECT_EQ(translator_get_text(42), nullptr);
  EXPECT_NE(stderr_lines.find("Cannot localize text (0x2a): Cannot find ids in translator"),
            std::string::npos)
      << stderr_lines;
  text = translator_get_text_buffer(0x1410000A, 0);
  EXPECT_STREQ(text, "Invalid argument");
  free(text);
}

TEST_F(Translator, RendersLongRecordsThroughTheEventLogHook) {
  // The 5008 characters take over 10000 bytes in UTF-16, more than the first 4096-byte buffer, so
  // a table of that size can only come from DisklogAlloc's second call.
  const std::string record = record_of(0x15100001, "${Text}=" + std::string(5000, 'x'));
  void *table = DisklogAlloc(2, 1, record.data(), static_cast<u32>(record.size()));
  ASSERT_NE(table, nullptr);
  u32 size, rows;
  memcpy(&size, table, 4);
  memcpy(&rows, static_cast<char *>(table) + DISKLOG_TABLE_ROWS, 4);
  EXPECT_GT(size, 10000u);
  EXPECT_EQ(rows, 2u);
  free(table);

  // 60 bytes hold the header, the block and eight units of text, so the event id is still
  // readable. The search below leaves out the closing parenthesis because a detail may follow the
  // id.
  buffer *text = event_record_text(record.data(), 60, 1, 1);  // cut short: malformed
  EXPECT_EQ(BufferLength(text), 0u);
  BufferFree(text);
  EXPECT_NE(stderr_lines.find("Cannot localize text (0x15100001"), std::string::npos) << stderr_lines;

  // Far too small on purpose: the call has to answer with the code of kShort and still store the
  // needed size.
  char out[16];
  size_t out_size = sizeof out;
  u32 words[2] = {0, 0xFFFFFFFF};
  const TranslatorOption options[] = {{10, reinterpret_cast<u64>("x")}, {0, 0}};
  EXPECT_EQ(translator_format_record(nullptr, 2, record.data(), record.size(), words, out, &out_size,
                                     options),
            18002u);
  EXPECT_GT(out_size, 5000u);
}

TEST_F(Translator, LanguageRoundTrip) {
  EXPECT_EQ(translator_get_language(), 0x409);
  translator_set_language(0x407);
  EXPECT_EQ(translator_get_language(), 0x407);
  // Put back because the language belongs to the module, not to the fixture.
  translator_set_language(0x409);
}

TEST(TranslatorDeath, LanguageWithoutAModuleEndsTheProcess) {
  // The statement runs in a child process, so the wrapper without a module is not left installed
  // for later tests.
  EXPECT_DEATH(
      {
        translator_module_create("/nonexistent/", nullptr);
        translator_set_language(0x409);
      },
      "");
}

std::vector<std::pair<u32, u64>> pairs(const TranslatorOption *list) {
  std::vector<std::pair<u32, u64>> out;
  // Stops at tag 0, so the terminator is not part of the comparison, and a list without one would
  // be read past its end.
  for (; list->tag; list++) out.emplace_back(list->tag, list->value);
  return out;
}

TEST(TranslatorOptions, RecordTypesAndFormatRecordLists) {
  using Pairs = std::vector<std::pair<u32, u64>>;
  EXPECT_EQ(pairs(translator_disklog_options(4)), (Pairs{{3, 1}}));
  EXPECT_EQ(pairs(translator_disklog_options(9)), (Pairs{{3, 1}}));
  EXPECT_EQ(pairs(translator_disklog_options(2)), Pairs{});
  const u64 text = reinterpret_cast<u64>("text");
  const TranslatorOption with_text[] = {{10, text}, {0, 0}};
  const TranslatorOption off[] = {{3, 0}, {0, 0}};
  const TranslatorOption two[] = {{3, 2}, {0, 0}};
  EXPECT_EQ(pairs(translator_format_options(with_text).data()), (Pairs{{10, text}, {3, 1}}));
  EXPECT_EQ(pairs(translator_format_options(off).data()), (Pairs{{3, 0}, {3, 1}}));
  EXPECT_EQ(pairs(translator_format_options(two).data()), (Pairs{{3, 2}}));
  EXPECT_EQ(pairs(translator_format_options(nullptr).data()), (Pairs{{3, 1}}));
}

TEST(ParseNameValueList, Cases) {
  struct Case {
    const char *text;
    size_t length;
    std::vector<std::pair<std::string, int>> want;
  } cases[] = {
      {"a=1,b=22", 0, {{"a", 1}, {"b", 22}}},
      {"a=1,b", 0, {{"a", 1}, {"b", 0}}},
      {"x=7", 0, {{"x", 7}}},
      {"x=7,y=8", 3, {{"x", 7}}},
  };
  for (const Case &c : cases) {
    struct_list *list = parse_name_value_list(c.text, c.length);
    ASSERT_NE(list, nullptr) << c.text;
    std::vector<std::pair<std::string, int>> got;
    for (list_item *i = ListFirst(list); i; i = ListNext(i)) {
      auto *item = static_cast<name_value_item *>(ListItemData(i));
      // The name is copied into a std::string, so the comparison does not depend on the list's
      // memory.
      got.emplace_back(item->name, item->value);
    }
    EXPECT_EQ(got, c.want) << c.text;
    ListFree(list);
  }
  EXPECT_EQ(parse_name_value_list(nullptr, 0), nullptr);
  EXPECT_EQ(parse_name_value_list("abc", 2), nullptr);  // no end inside the length
}

}  // namespace
