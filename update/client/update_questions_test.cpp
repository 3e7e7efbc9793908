// The kind-10 record of the chosen program components, cut within its 1792
// bytes, and the look-ups in an update.ver hosts may call.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "update/client/component_record.h"
#include "update/client/package_testutil.h"
#include "update/client/update_context.h"

namespace {

// Filled by modules_host through the options' host_data. The test sets answer before a call and
// reads the rest after it.
struct Seen {
  int calls = 0;
  UpdateModuleList list{};
  u32 answer = 0;
};

// The list is copied during the callback, because upd_ask_modules owns the record and frees it on
// return. Keeping the pointer would leave the test reading freed memory.
long modules_host(int kind, void *data, void *host_data) {
  Seen *seen = static_cast<Seen *>(host_data);
  if (kind != UPDATE_KIND_ASK_MODULES) return 0;
  ++seen->calls;
  auto *question = static_cast<UpdateModulesQuestion *>(data);
  // The answer starts at 0, so a host that leaves it alone declines.
  EXPECT_EQ(question->accepted, 0u);
  seen->list = *question->list;
  question->accepted = seen->answer;
  return 0;
}

TEST(UpdateQuestions, ChosenProgramComponentsAreShownCut) {
  auto options = std::make_unique<UpdateOptions>();
  memset(options.get(), 0, sizeof *options);
  options->option_bits = 0x2C;
  std::vector<_COMPONENT_INFO> records(80);
  for (size_t i = 0; i < records.size(); ++i) {
    // Record 0 is neither a program nor flagged. From there the odd records alone are chosen: 1
    // and 3 among the first 4, and 40 among all 80.
    records[i].category = i == 0 ? COMPONENT_CATEGORY_MODULE : COMPONENT_CATEGORY_PROGRAM;
    records[i].flags = i % 2 ? u32{COMPONENT_TO_INSTALL} : 0u;
    records[i].size = 10;
    snprintf(records[i].display_name, sizeof records[i].display_name, "%s%zu",
             std::string(60, 'n').c_str(), i);
    strcpy(records[i].version, "3.1.2.5");
  }
  // With nothing chosen the callback isn't needed, and the result is the option bits under 0x24:
  // 0x2C & 0x24 = 0x24.
  EXPECT_EQ(upd_ask_modules(options.get(), records.data(), 1), 0x24u) << "none chosen";
  EXPECT_EQ(upd_ask_modules(options.get(), records.data(), 4), 8u) << "no callback";

  Seen seen;
  options->callback = modules_host;
  options->host_data = &seen;
  seen.answer = 1;
  EXPECT_EQ(upd_ask_modules(options.get(), records.data(), 4), 4u);
  // Each line has 60 + 1 + 3 + 7 + 2 = 73 characters, so two lines give a record size of 16 + 146
  // + 1 = 163.
  const std::string line1 = std::string(60, 'n') + "1 - 3.1.2.5\r\n";
  const std::string line3 = std::string(60, 'n') + "3 - 3.1.2.5\r\n";
  EXPECT_EQ(std::string(seen.list.text), line1 + line3);
  EXPECT_EQ(seen.list.header_size, 16u);
  EXPECT_EQ(seen.list.record_size, 16 + (line1 + line3).size() + 1);
  EXPECT_EQ(seen.list.count, 2u);
  EXPECT_EQ(seen.list.package_bytes, 20u);

  seen.answer = 0;
  // The 40 lines come to 5 * 73 + 35 * 74 = 2955 characters and are cut to 1775. The count still
  // covers all 40, and the record size is 16 + 1775 + 1 = 1792.
  EXPECT_EQ(upd_ask_modules(options.get(), records.data(), 80), 8u);
  EXPECT_EQ(seen.list.count, 40u);
  EXPECT_EQ(strlen(seen.list.text), sizeof seen.list.text - 1);
  EXPECT_EQ(seen.list.record_size, 1792u);
}

TEST(UpdateQuestions, EngineVersionAndServersOfAnUpdateVer) {
  update_test::TempDir dir;
  const std::string ver = dir.file("upd.ver");
  update_test::write_text(ver, "[ENGINE0]\ncategory=engine\nversion=2.0.0.1\nversionid=3\n"
                               "[HOSTS]\nG-1033=http://a.example/\nOther=http://b.example/\n");
  u32 id = 0;
  char text[32] = "";
  EXPECT_EQ(upd_engine_version_of(ver.c_str(), &id, text, sizeof text), 0);
  EXPECT_EQ(id, 3u);
  EXPECT_STREQ(text, "2.0.0.1");
  EXPECT_EQ(upd_engine_version_of(dir.file("none.ver").c_str(), &id, text, sizeof text), 4113);
  // The stored name has a small b, so this match shows that letter case is ignored.
  EXPECT_TRUE(upd_servers_include(ver.c_str(), "http://B.example/"));
  EXPECT_FALSE(upd_servers_include(ver.c_str(), "http://c.example/"));
  EXPECT_EQ(upd_switch_to_prerelease(nullptr, nullptr, 1), 4865);
  EXPECT_EQ(upd_nothing(), 0);
  IniFileCacheRemove(ver.c_str());
}

}  // namespace
