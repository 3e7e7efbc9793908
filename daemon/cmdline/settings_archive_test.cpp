// The carry-over of an imported archive's legacy media-control values into
// the device-control settings of our configuration-engine module: which
// rules the complement of the exceptions gives, and archives that carry
// no complete set of values changing nothing.
#include "daemon/cmdline/settings_archive.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/stats/status_record.h"
#include "platform/qor_file_testutil.h"

namespace {

constexpr char kOptical[] =
    R"({"enabled": 1, "action": 3, "type": 2, "criteria": 1, "severity": 268959744})";
constexpr char kRemovable[] =
    R"({"enabled": 1, "action": 3, "type": 1, "criteria": 1, "severity": 268959744})";


// An archive's settings text with the legacy product's values (numbers in
// hexadecimal, as settings documents write them); an empty value leaves
// its node out.
std::string legacy_text(const std::string &block, const std::string &enabled,
                        const std::string &exceptions) {
  std::string nodes;
  const std::pair<const char *, const std::string *> values[] = {
      {"block", &block}, {"enabled", &enabled}, {"exceptions", &exceptions}};
  for (const auto &v : values) {
    if (!v.second->empty())
      nodes += std::string("<NODE NAME=\"") + v.first + "\" TYPE=\"number\" VALUE=\"" +
               *v.second + "\"></NODE>";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><ZORV>"
         "<PRODUCT NAME=\"endpoint_mac\" MAJOR=\"60000\"><ITEM NAME=\"plugins\">"
         "<ITEM NAME=\"mac\">" + nodes + "</ITEM></ITEM></PRODUCT></ZORV>";
}

TEST(SettingsArchiveImport, LegacyMediaControlIsCarriedIntoDeviceControl) {
  confeng_test::ModuleSettings settings;
  if (!settings.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
  const std::string both = std::string("[") + kOptical + "," + kRemovable + "]";
  const struct {
    const char *what;
    std::string text;
    const char *enabled;   // "plugins.devctl.enabled" afterwards
    std::string profiles;  // "plugins.devctl.profiles" afterwards
    u32 flag;              // the status record's device-control flag
  } cases[] = {
      {"blocking without exceptions", legacy_text("1", "1", "0"), "1", both, 1},
      {"only optical drives blocked", legacy_text("1", "0", "fffffffe"), "1",
       std::string("[") + kOptical + "]", 1},
      {"everything excepted", legacy_text("1", "1", "FFFFFFFF"), "1", "[]", 1},
      {"no blocking", legacy_text("0", "1", "0"), "none", "none", 0},
      {"without exceptions", legacy_text("1", "1", ""), "none", "none", 0},
      {"without the unused enabled value", legacy_text("1", "", "0"), "none", "none", 0},
      {"another product", "<ZORV><PRODUCT NAME=\"other\" MAJOR=\"60000\"></PRODUCT></ZORV>", "none",
       "none", 0},
      {"not XML", "update:mac::block_media:bool:yes", "none", "none", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    json_t *error = rpc_api_screen_values_set(json_pack("{s:{}}", "plugins.devctl"), 0);
    EXPECT_EQ(error, nullptr);
    json_decref(error);
    file_test::TempDir dir;
    status_init_at((dir.path() + "/status.dat").c_str(), 0, nullptr);
    carry_media_control(c.text);
    EXPECT_EQ(confeng_test::value_of("plugins.devctl.enabled"), c.enabled);
    EXPECT_EQ(confeng_test::value_of("plugins.devctl.profiles"),
              c.profiles == "none" ? c.profiles : confeng_test::compact(c.profiles));
    EXPECT_EQ(status_snapshot().devctl_configured, c.flag);
  }
}

}  // namespace
