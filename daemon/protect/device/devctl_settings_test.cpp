// Device-control settings over our configuration-engine module: the legacy
// dump lines as one table of cases read back from the engine and from the
// status file, a write the engine refuses, and the media observer.
#include "daemon/protect/device/devctl_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/event_records.h"
#include "daemon/protect/config_observers.h"
#include "daemon/protect/device/media_observer.h"
#include "daemon/protect/protect_services.h"
#include "daemon/stats/status_record.h"
#include "platform/event_log.h"
#include "platform/qor_file_testutil.h"

namespace {

// Feeds legacy dump text or a kind mask to the conversion and checks the outcome against these
// rule objects. The table test starts each case from an empty "plugins.devctl" and a new status
// file, then reads back the engine's values, the record in memory and the flag on disk. Log texts
// gather in the global texts through keep_text, which SetUp installs after clearing the list. The
// last test attaches and releases the media observer around changes of the runtime feature.
constexpr char kOptical[] =
    R"({"enabled": 1, "action": 3, "type": 2, "criteria": 1, "severity": 268959744})";
// The severity is 0x10080000 written in decimal, since JSON has no hexadecimal numbers.
constexpr char kRemovable[] =
    R"({"enabled": 1, "action": 3, "type": 1, "criteria": 1, "severity": 268959744})";
constexpr size_t kDevctlFlagAt = 5796;

std::mutex texts_mutex;
std::vector<std::string> texts;
void keep_text(u32, u32, const void *, size_t, const char *text) {
  std::lock_guard<std::mutex> hold(texts_mutex);
  if (text) texts.emplace_back(text);
}

void set_value(const char *path, const char *json) {
  // JSON_DECODE_ANY lets a bare scalar such as true or 5 parse at the top level, and the "o"
  // format hands the parsed value's reference to the new object.
  json_t *error = rpc_api_screen_values_set(
      json_pack("{s:o}", path, json_loads(json, JSON_DECODE_ANY, nullptr)), 0);
  EXPECT_EQ(error, nullptr) << path;
  // json_decref accepts null, so the expected outcome needs no branch.
  json_decref(error);
}


class DeviceControl : public testing::Test {
 protected:
  void SetUp() override {
    if (!settings_.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    texts.clear();
    log_zorvs_s.record_callback = keep_text;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp and in tests that never attached the observer, so
    // both releases must cope with nothing to release.
    ce_media_release();
    ce_runtime_release();
  }

  // A fresh status file; the record counts as already loaded.
  std::string FreshStatus() {
    // The directories stay until the fixture is destroyed, so the status path remains usable for
    // the whole test even when a later case adds another one.
    dirs_.emplace_back();
    const std::string path = dirs_.back().path() + "/status.dat";
    status_init_at(path.c_str(), 0, nullptr);
    return path;
  }
  // The device-control flag as saved in the status file (0 without a file).
  static u32 SavedFlag(const std::string &path) {
    const std::string bytes = file_test::read_file(path);
    // A file too short to hold the flag reads as 0, the same as a saved 0, so an expected 0 does
    // not tell the two apart.
    if (bytes.size() < kDevctlFlagAt + 4) return 0;
    u8 raw[4];
    // The saved bytes are XORed with 0x5A; undoing that byte by byte comes before the four are
    // read as one u32 in host order.
    for (int i = 0; i < 4; ++i) raw[i] = static_cast<u8>(bytes[kDevctlFlagAt + i] ^ 0x5A);
    u32 flag;
    memcpy(&flag, raw, 4);
    return flag;
  }

  void Features(bool mac) {
    set_value("runtime.settings.features.mac.enabled", mac ? "true" : "false");
    ce_runtime_attach_nowatch();
  }

  event_records::Capture capture_;
  confeng_test::ModuleSettings settings_;
  std::deque<file_test::TempDir> dirs_;
};

TEST_F(DeviceControl, LegacyDumpLinesBecomeDeviceControlSettings) {
  struct Case {
    const char *dump;
    const char *enabled;   // "plugins.devctl.enabled" afterwards
    std::string profiles;  // "plugins.devctl.profiles" afterwards
    u32 flag;              // in the status record and its file
  };
  const std::string both = std::string("[") + kOptical + "," + kRemovable + "]";
  const std::string optical = std::string("[") + kOptical + "]";
  const std::string removable = std::string("[") + kRemovable + "]";
  // Blocking starts with cdrom, usb, firewire and other, but not ios. Excepting all four therefore
  // leaves "[]" with the feature still enabled, while excepting only usb and firewire leaves
  // "other", which is enough to keep the removable rule. An empty block_media value is not "no"
  // and switches blocking on; a line with only five fields is ignored.
  const Case cases[] = {
      {"update:mac::block_media:bool:yes", "1", both, 1},
      {"update:mac::block_media:bool:yes\n"
       "update:mac::block_media_exceptions:string:cdrom:usb:firewire:other",
       "1", "[]", 1},
      {"update:mac::agent_enabled:bool:no\nupdate:mac::block_media:bool:yes", "none", "none", 0},
      {"update:mac::block_media:bool:NO", "none", "none", 0},
      {"update:mac::block_media:bool:nO\n\n", "none", "none", 0},
      {"update:mac::block_media:bool:", "1", both, 1},
      {"update:mac::agent_enabled:bool:YES\nupdate:mac::block_media:bool:on", "1", both, 1},
      {"update:mac::agent_enabled:string:no\nupdate:mac::block_media:bool:yes", "1", both, 1},
      {"update:mac:x:block_media:bool:yes", "none", "none", 0},
      {"update:mac::block_media:bool", "none", "none", 0},
      {"update:zac::block_media:bool:yes\nupdate:mac::block_media:string:yes", "none", "none", 0},
      {"update:mac::block_media:bool:yes\n"
       "update:mac::block_media_exceptions:string:ios:bogus:cdrom",
       "1", removable, 1},
      {"update:mac::block_media_exceptions:string:usb:firewire:other\n"
       "update:mac::block_media:bool:yes",
       "1", optical, 1},
      {"update:mac::block_media_exceptions:string:usb:firewire\n"
       "update:mac::block_media:bool:yes",
       "1", both, 1},
      {"", "none", "none", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dump);
    // Clearing the subtree first keeps a value written by the previous case from passing for this
    // one's result.
    set_value("plugins.devctl", "{}");
    const std::string status = FreshStatus();
    devctl_settings_parse(c.dump, static_cast<u32>(strlen(c.dump)));
    EXPECT_EQ(confeng_test::value_of("plugins.devctl.enabled"), c.enabled);
    // "none" marks an absent value and is not JSON, so only real rule lists go through compact to
    // match the engine's formatting.
    EXPECT_EQ(confeng_test::value_of("plugins.devctl.profiles"),
              c.profiles == "none" ? c.profiles : confeng_test::compact(c.profiles));
    EXPECT_EQ(status_snapshot().devctl_configured, c.flag);
    EXPECT_EQ(SavedFlag(status), c.flag);
  }
}

TEST_F(DeviceControl, TheDumpIsReadOnlyUpToItsLengthOrItsNul) {
  // sizeof counts the NUL: 32 - 2 passes 30 of the 31 characters.
  const char text[] = "update:mac::block_media:bool:no";
  set_value("plugins.devctl", "{}");
  FreshStatus();
  // Without its last letter the value is "n", which sets blocking.
  devctl_settings_parse(text, sizeof text - 2);
  EXPECT_EQ(confeng_test::value_of("plugins.devctl.enabled"), "1");

  // The length passed spans the whole array, so only the embedded NUL can end the text after "no".
  const char with_nul[] = "update:mac::block_media:bool:no\0:update:mac::block_media:bool:yes";
  set_value("plugins.devctl", "{}");
  FreshStatus();
  devctl_settings_parse(with_nul, sizeof with_nul);
  EXPECT_EQ(confeng_test::value_of("plugins.devctl.enabled"), "none");
}

TEST_F(DeviceControl, ARefusedWriteIsLoggedAndTheLaterStepsStillRun) {
  // A number where the engine needs an object: both writes are refused.
  set_value("plugins.devctl", "5");
  const std::string status = FreshStatus();
  devctl_settings_set(true, MEDIA_KIND_CDROM);
  EXPECT_EQ(confeng_test::value_of("plugins.devctl"), "5");
  const std::vector<std::string> expected{"Wrong format for path plugins.devctl.enabled",
                                          "Wrong format for path plugins.devctl.profiles"};
  std::vector<std::string> seen;
  // Other events may be logged as well, so only the refusals are picked out, in the order they
  // came.
  for (const std::string &text : texts)
    if (text.find("Wrong format") != std::string::npos) seen.push_back(text);
  EXPECT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < seen.size() && i < 2; ++i)
    EXPECT_NE(seen[i].find(expected[i]), std::string::npos) << seen[i];
  // The flag is saved although neither setting was stored: settings_write_logged returns nothing,
  // so devctl_settings_set goes on regardless.
  EXPECT_EQ(SavedFlag(status), 1u);

  texts.clear();
  // The path is checked first, and the object passed here is released by the function even though
  // nothing is written.
  settings_write_logged(nullptr, json_object());
  settings_write_logged("plugins.devctl.enabled", nullptr);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("No path"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("Cannot format path plugins.devctl.enabled"), std::string::npos);
}

TEST_F(DeviceControl, KindNamesClearOnlyTheirOwnBit) {
  // Starting with every bit set shows a stray clear anywhere in the mask. "Cdrom" differs in case
  // and "usb " by a space, so only "ios" matches in the first loop.
  u32 kinds = 0xFFFFFFFF;
  for (const char *name : {"Cdrom", "usb ", "", "ios"}) media_kind_unblock(&kinds, name);
  EXPECT_EQ(kinds, ~u32{MEDIA_KIND_IOS});
  for (const char *name : {"cdrom", "usb", "firewire", "other"}) media_kind_unblock(&kinds, name);
  EXPECT_EQ(kinds, ~u32{MEDIA_KIND_IOS | MEDIA_KIND_CDROM | MEDIA_KIND_USB | MEDIA_KIND_FIREWIRE |
                        MEDIA_KIND_OTHER});
}

TEST_F(DeviceControl, TheMediaObserverExistsOnlyWithTheFeature) {
  set_value("plugins.mac", R"({"enabled": true})");
  Features(false);
  // The setting is true here, yet without the feature no observer is made and the answer stays
  // false.
  ce_media_attach();
  EXPECT_FALSE(ce_media_enabled());
  ce_runtime_release();

  Features(true);
  ce_media_attach();
  EXPECT_TRUE(ce_media_enabled());
  // No new attach follows the write: the existing observer has to deliver a snapshot built from
  // the changed value.
  set_value("plugins.mac.enabled", "false");
  EXPECT_FALSE(ce_media_enabled());
  // A non-zero number counts as true, not just a JSON boolean.
  set_value("plugins.mac.enabled", "2");
  EXPECT_TRUE(ce_media_enabled());
  ce_media_release();
  EXPECT_FALSE(ce_media_enabled());
  // A second release must be harmless, as TearDown releases once more.
  ce_media_release();
  EXPECT_FALSE(ce_media_enabled());
}

}  // namespace
