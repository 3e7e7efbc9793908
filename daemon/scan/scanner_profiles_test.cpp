// Engine scanners prepared from profiles, through the scanning module's
// entry wrapped by a recorder: the property order and values, the texts
// with their template variables and translations, the refused init packet,
// and the profile each client gets.
#include "daemon/scan/scanner_profiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "daemon/scan/profile_testutil.h"
#include "engine/translate/translator.h"
#include "modules/confeng/confeng_testutil.h"
#include "platform/install_type.h"

namespace scan_test {

// Checks scanner preparation by putting shim_entry between the engine and the scanning module.
// Each call is stored in the one Shim object and then forwarded to the module, unless its code is
// the one a test has chosen to fail. recorded_lines turns the stored calls into short text lines,
// which the tests compare with the expected order and values. The Profiles fixture supplies the
// engine instance and global settings, and its Build clears the record before attaching a context.
// Access to the stored calls from the entry and the readers goes through shim_lock. The selection
// test at the end needs no engine.
Shim &shim() {
  static Shim state;
  return state;
}

// Records the code, for 4028 the template and for 4006 the id and the
// value's bytes (integers 4, texts up to their end, lists as sized).
u32 __attribute__((ms_abi)) shim_entry(u32 code, ...) {
  // The entry uses the Microsoft calling convention, so its arguments need the matching va_list
  // type; the ordinary one would read them wrongly on this platform.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  ShimCall call;
  call.code = code;
  {
    __builtin_ms_va_list peek;
    // Reading arguments advances a va_list. The peeking is done on a copy, so args still stands at
    // the first argument when it is handed to the module.
    __builtin_ms_va_copy(peek, args);
    if (code == 4028) call.id = __builtin_va_arg(peek, u32);
    if (code == 4006) {
      (void)__builtin_va_arg(peek, void *);
      call.id = __builtin_va_arg(peek, u32);
      auto value = __builtin_va_arg(peek, const u8 *);
      const u64 bytes = __builtin_va_arg(peek, u64);
      // A list is several texts with zero units between them, so its end can't be found by looking
      // for a zero; the size passed by the caller is used.
      if (call.id == kScannerListNames) {
        call.value.assign(value, value + bytes);
      } else if ((call.id >> 16) == 0xE) {
        size_t units = 0;
        while (reinterpret_cast<const u16 *>(value)[units]) ++units;
        call.value.assign(value, value + 2 * units);
      } else {
        // Copied byte by byte while the pointer is still valid, since the record outlives the
        // call.
        call.value.assign(value, value + 4);
      }
    }
    __builtin_ms_va_end(peek);
  }
  bool fail;
  {
    // Held just for the record and the decision, and released before the module is entered, so a
    // nested or parallel call to this entry can't block on it.
    std::lock_guard<std::mutex> hold(profile_test::shim_lock());
    shim().calls.push_back(call);
    fail = code == shim().fail_code;
  }
  // A failing call is recorded like the others but never reaches the module, which therefore keeps
  // its state from before the call.
  u32 rc = fail ? shim().fail_result : module_companion_operation(code, args);
  __builtin_ms_va_end(args);
  return rc;
}

}  // namespace scan_test

namespace profile_test {

// A function-local static is created on first use, so the lock is ready whichever source file asks
// for it first.
std::mutex &shim_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

// Makes recorded UTF-16 readable for comparison. Units are put together low byte first, and a zero
// unit becomes ':', so the list "exe", "com" reads "exe:com". Each unit is cut to one char, so
// this suits ASCII texts only.
std::string utf16_text(const std::vector<u8> &bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const u16 unit = static_cast<u16>(bytes[i] | bytes[i + 1] << 8);
    out += unit ? static_cast<char>(unit) : ':';
  }
  // The zero after the last list entry has become a ':' too; one is taken off.
  if (!out.empty() && out.back() == ':') out.pop_back();
  return out;
}

}  // namespace

// Renders template, property and init calls in the order they came. Calls with other codes are
// left out, so further requests the engine makes don't disturb an exact comparison.
std::vector<std::string> recorded_lines() {
  std::lock_guard<std::mutex> hold(shim_lock());
  std::vector<std::string> lines;
  char line[64];
  for (const scan_test::ShimCall &c : scan_test::shim().calls) {
    if (c.code == 4028) {
      snprintf(line, sizeof line, "template 0x%X", c.id);
      lines.push_back(line);
    } else if (c.code == 4029) {
      lines.push_back("init");
    } else if (c.code == 4006) {
      snprintf(line, sizeof line, "0x%X=", c.id);
      // The same split as in shim_entry: these values were stored as UTF-16, the others as four
      // bytes. The two conditions have to change together.
      if (c.id == kScannerListNames || (c.id >> 16) == 0xE) {
        lines.push_back(line + ("'" + utf16_text(c.value) + "'"));
      } else {
        i32 value;
        // The bytes sit in a vector of u8, so they are copied into an i32 rather than read through
        // a cast pointer.
        memcpy(&value, c.value.data(), sizeof value);
        lines.push_back(line + std::to_string(value));
      }
    }
  }
  return lines;
}

// Counts the calls with this code, including codes that recorded_lines leaves out.
int recorded(u32 code) {
  std::lock_guard<std::mutex> hold(shim_lock());
  int n = 0;
  for (const scan_test::ShimCall &c : scan_test::shim().calls) n += c.code == code;
  return n;
}

}  // namespace profile_test

namespace {

using profile_test::recorded_lines;
using scan_test::shim;

// Gives each built scanner the same three leading property lines, with the values 1, 0 and 1.
constexpr const char kGlobal[] = R"({"daemon": {"settings": {"global_scanner":
    {"application": {"unwanted": 1, "unsafe": 0, "suspicious": 1}}}}})";

// The caller owns the result and releases it with json_decref. Bad JSON marks the test as failed
// but still returns null, as EXPECT doesn't stop it.
json_t *parse(const char *text) {
  json_error_t error;
  json_t *doc = json_loads(text, 0, &error);
  EXPECT_NE(doc, nullptr) << error.text;
  return doc;
}

// Fixture with a live engine instance behind the recorder and a global configuration. Tests may
// change ug_zorvs_scanner and the shim's failure code to reach the error paths.
class Profiles : public scan_test::ShimEngine {
 protected:
  void SetUp() override {
    scan_test::ShimEngine::SetUp();
    // The context constructor reads this global; without it no scanner would be made. It is set
    // after the base SetUp, which provides instance_.
    ug_zorvs_scanner = instance_;
    global_json_ = parse(kGlobal);
    global_ = CeConfiguration::NewFromJson(global_json_);
  }
  void TearDown() override {
    // Cleared before the base TearDown, so the global doesn't outlast the fixture's use of the
    // instance.
    ug_zorvs_scanner = nullptr;
    global_->Unref();
    json_decref(global_json_);
    scan_test::ShimEngine::TearDown();
  }
  // The lines recorded while a context is built for the profile JSON.
  std::vector<std::string> Build(const char *profile_json, i32 *generation = nullptr) {
    json_t *doc = parse(profile_json);
    ScannerProfile *profile = ScannerProfile::NewFromJson(doc);
    // Drops what engine start-up or an earlier Build recorded, so the lines belong to this profile
    // alone.
    shim().calls.clear();
    scanner_profile_attach(profile, global_);
    EXPECT_NE(scanner_profile_scanner(profile), nullptr);
    if (generation) *generation = scanner_profile_generation(profile);
    // Taken before the profile is released, so the result covers the preparation and not the
    // clean-up.
    std::vector<std::string> lines = recorded_lines();
    profile->Unref();
    json_decref(doc);
    return lines;
  }

  json_t *global_json_ = nullptr;
  CeConfiguration *global_ = nullptr;
};

// Fills in nearly every setting and compares the whole list, so an extra, missing or moved call
// fails. Among the mapped values, clean mode 3 arrives as 2, footnote type 2 as 8199, and "exe",
// "", "com" as 'exe:com', while the empty ext_exclude makes no line. The unknown %nope% has to
// come through unchanged.
TEST_F(Profiles, SetsTheTableInOrderThenTheInitPacket) {
  const std::vector<std::string> lines = Build(R"({"name": "nightly", "settings": {
      "ts_limits": {"obj_max_size": 100, "archive_max_level": 5, "archive_max_size": 200,
                    "archive_timeout": 30},
      "eml": {"subject_modification_enabled": true, "subject_template": "[%avstatus%] %virus%",
              "header_modification_mask": 3, "header_template": "by %product%",
              "footnote_modification_type": 2,
              "footnote_template_clean": {"use_default": false, "user_text": "clean %version% %log%"},
              "footnote_template_infected": {"use_default": true, "ids_of_default_text": 1,
                                             "user_text": "kept"},
              "footnote_template_notscanned": {"use_default": false, "user_text": "%nope%"},
              "footnote_log_all": 1, "aspm_header_modification_mask": 4},
      "ts_targets": {"obj_archives": 1, "obj_mime": 0, "obj_mailbox": 1, "obj_rtp": 0,
                     "obj_sfx": 1, "obj_boots": 0, "ext": ["exe", "", "com"], "ext_exclude": []},
      "av_scan_heur": 1, "av_scan_adv_heur": 0, "av_scan_smart": 1, "av_scan_cloud": 0,
      "av_clean_mode": 3}})");
  // Computed as the code under test does it, so the expectation holds for whichever install type
  // the test runs with.
  const std::string product = zorvs_itype && zorvs_itype->product_name ? zorvs_itype->product_name : "";
  const std::vector<std::string> expected = {
      "template 0x2020102",
      "0x31785=1", "0x3177A=0", "0x3178E=1",
      "0x5178A=100", "0x51786=5", "0x51787=200", "0x51788=30",
      "0x517D4=12290", "0xE17E1='[%STATUS%] %VIRUSNAME%'",
      "0x517D5=3", "0xE17E2='by " + product + "'",
      "0x517D6=8199",
      "0xE17DE='clean %VERSION% %LOG%'",
      "0xE17DF='kept'",  // no translator text for id 1
      "0xE17E0='%nope%'",
      "0x317D7=1", "0x517E3=4",
      "0x3177C=1",
      "0x3177E=1", "0x31781=0", "0x31782=1", "0x31780=0", "0x3177F=1", "0x3177D=0",
      "0x31772=1", "0x31777=0", "0x3178B=1", "0x3178C=0",
      "0x5177B=2",
      "0x30FA6=0", "0x20FA4='exe:com'",
      "0xE178D='nightly'",
      "init"};
  EXPECT_EQ(lines, expected);
}

// Tries the edges of the mappings with small profiles. Most rows use a name starting with '@',
// which isn't sent, to keep the name line out of the expected output.
TEST_F(Profiles, MappedValuesNamesAndLists) {
  const struct {
    const char *settings;
    // JSON text with its own quotes, so that a row can also pass null.
    const char *name;
    std::vector<std::string> wanted;  // lines between the files switch and the init packet
  } cases[] = {
      {R"({"av_clean_mode": 1})", "\"a\"", {"0x5177B=0", "0xE178D='a'"}},
      {R"({"av_clean_mode": 5})", "\"@Smart scan\"", {"0x5177B=4"}},
      {R"({"av_clean_mode": 0})", "\"\"", {"0x5177B=1"}},
      {R"({"av_clean_mode": 6})", "null", {"0x5177B=1"}},
      // Out of the engine's range: left to the template, not cut.
      {R"({"av_scan_heur": 4294967297})", "\"@x\"", {}},
      {R"({"ts_targets": {"ext": [], "ext_exclude": ["", "tmp", "log"]}})", "\"@x\"",
       {"0x30FA6=1", "0x20FA4='tmp:log'"}},
      {R"({"ts_targets": {"ext": [""], "ext_exclude": [""]}})", "\"@x\"", {}},
      {R"({"ts_targets": {"ext": ["a"], "ext_exclude": ["b"]}})", "\"@x\"",
       {"0x30FA6=0", "0x20FA4='a'", "0x30FA6=1", "0x20FA4='b'"}},
  };
  for (const auto &c : cases) {
    const std::string json = std::string(R"({"name": )") + c.name + R"(, "settings": )" +
                             c.settings + "}";
    std::vector<std::string> lines = Build(json.c_str());
    // Even the smallest profile gives six lines: the template, three application values, the files
    // switch and the init packet. The check also protects the iterator arithmetic below.
    ASSERT_GE(lines.size(), 6u) << json;
    EXPECT_EQ(lines.back(), "init");
    const auto files = std::find(lines.begin(), lines.end(), "0x3177C=1");
    ASSERT_NE(files, lines.end()) << json;
    // Compares what lies strictly between the files switch and the final init line, since the
    // lines before are the same in each row.
    EXPECT_EQ(std::vector<std::string>(files + 1, lines.end() - 1), c.wanted) << json;
  }
  const struct {
    i64 type;
    const char *line;
  } footnotes[] = {{1, "0x517D6=12290"}, {2, "0x517D6=8199"}, {3, "0x517D6=0"}, {0, "0x517D6=0"}};
  // Types 0 and 3 both have to write an explicit 0 rather than leave the mask out.
  for (const auto &f : footnotes) {
    const std::string json = R"({"settings": {"eml": {"footnote_modification_type": )" +
                             std::to_string(f.type) + "}}}";
    const std::vector<std::string> lines = Build(json.c_str());
    EXPECT_NE(std::find(lines.begin(), lines.end(), f.line), lines.end()) << f.type;
  }
}

TEST_F(Profiles, GenerationsFollowOneAnotherAndContextsWithoutEngine) {
  i32 first = 0;
  i32 second = 0;
  Build(R"({"name": "a"})", &first);
  Build(R"({"name": "b"})", &second);
  // Compared with first and not with a fixed number: the counter belongs to the process, so tests
  // that ran earlier have already moved it.
  EXPECT_EQ(second, first + 1);

  // No engine, no global configuration, or a refused template: a context
  // with its generation and no scanner.
  json_t *doc = parse(R"({"name": "c"})");
  // Variant 0 has no engine, variant 1 no global configuration, and variant 2 a refused template
  // (code 4028).
  for (int variant = 0; variant < 3; ++variant) {
    ScannerProfile *profile = ScannerProfile::NewFromJson(doc);
    ug_zorvs_scanner = variant == 0 ? nullptr : instance_;
    shim().fail_code = variant == 2 ? 4028 : 0;
    scanner_profile_attach(profile, variant == 1 ? nullptr : global_);
    // Each round builds exactly one context, so the numbers run on without a gap even though none
    // of them gets a scanner.
    EXPECT_EQ(scanner_profile_generation(profile), second + 1 + variant);
    EXPECT_EQ(scanner_profile_scanner(profile), nullptr) << variant;
    // A second attach keeps the context.
    ScannerProfileCtx *ctx = scanner_profile_ctx(profile);
    // In variant 1 this call has the engine and the configuration it needs, yet the context
    // without a scanner has to stay.
    scanner_profile_attach(profile, global_);
    EXPECT_EQ(scanner_profile_ctx(profile), ctx);
    profile->Unref();
  }
  ug_zorvs_scanner = instance_;
  json_decref(doc);
  EXPECT_EQ(scanner_profile_ctx(nullptr), nullptr);
  EXPECT_EQ(scanner_profile_generation(nullptr), 0);
}

TEST_F(Profiles, FootnoteTakesTheTranslatorsText) {
  if (!confeng_test::product_modules_ready()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
  // Must come before Build, because footnote texts are looked up while the context is being built.
  // The clean footnote then has to show the translator's text instead of "unused", and the
  // infected one its user text, since use_default is false even though an id is given.
  translator_module_create(CONFENG_TEST_MODULE_DIR, nullptr);
  const std::vector<std::string> lines = Build(R"({"settings": {"eml": {
      "footnote_template_clean": {"use_default": true, "ids_of_default_text": 336592906,
                                  "user_text": "unused"},
      "footnote_template_infected": {"use_default": false, "ids_of_default_text": 336592906,
                                     "user_text": "mine %product_url%"}}}})");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0xE17DE='Invalid argument'"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0xE17DF='mine http://www.zorv.com'"),
            lines.end());
}

using ProfilesDeathTest = Profiles;

// The exit happens in a child process, so the parent's profiles never get a context and can be
// released normally afterwards. Both the status 74 and the message are checked.
TEST_F(ProfilesDeathTest, RefusedInitPacketEndsTheProcess) {
  // This style starts the test program anew for the child instead of just forking, which matters
  // when the engine may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  json_t *doc = parse(R"({"name": "weekly"})");
  ScannerProfile *profile = ScannerProfile::NewFromJson(doc);
  shim().fail_code = 4029;
  EXPECT_EXIT(scanner_profile_attach(profile, global_), testing::ExitedWithCode(74),
              "Cannot set init_packet weekly:.+");
  json_decref(doc);
  doc = parse(R"({"settings": {}})");
  ScannerProfile *nameless = ScannerProfile::NewFromJson(doc);
  // A profile without a name is reported as "?"; the backslashes keep the regular expression from
  // reading it as an operator.
  EXPECT_EXIT(scanner_profile_attach(nameless, global_), testing::ExitedWithCode(74),
              "Cannot set init_packet \\?:");
  // Ends the forced failure, so later calls through the shim reach the module again.
  shim().fail_code = 0;
  nameless->Unref();
  profile->Unref();
  json_decref(doc);
}

// Runs select_scanner_profile over a table of clients, subtypes, names and flags. Every profile in
// the configuration has its own name, so the name alone shows which rule was applied.
TEST(SelectScannerProfile, RuleTable) {
  json_t *doc = parse(R"({
      "scan": {"startup": {"profile": {"name": "start"}},
               "ondemand": {"profile": [{"name": "a"}, {"name": "b"}]}},
      "plugins": {"fac": {"profile": {"name": "fac"}},
                  "proxy": {"web": {"profile": {"name": "web"}},
                            "email": {"profile": {"name": "mail"}}}}})");
  CeConfiguration *cfg = CeConfiguration::NewFromJson(doc);
  // The selection reads this global through itype_has_sva, so it is saved here and put back at the
  // end.
  install_type *saved = zorvs_itype;
  // A copy, so the changes below don't touch the shared install type record. guest and plain
  // differ only in sva_enabled, which isolates that rule.
  install_type guest = *itype_record_by_type(ITYPE_TROVA);
  guest.scanner_enabled = 1;
  guest.sva_enabled = 1;
  install_type plain = guest;
  plain.sva_enabled = 0;
  // The rows with flag 0x2000 show it overriding the client, and for guest also the SVA rule. The
  // row without an install type has to behave like plain.
  const struct {
    install_type *itype;
    u32 client;
    u32 subtype;
    const char *name;
    u32 flags;
    const char *wanted;  // the profile's name, none for no profile
  } cases[] = {
      {&plain, kClientOndemand, 0, "b", 0, "b"},
      {&plain, kClientOndemand, 0, nullptr, 0, nullptr},
      {&plain, kClientOndemand, 0, "", 0, nullptr},
      {&plain, kClientOndemand, 0, "zzz", 0, nullptr},
      {&plain, kClientGui, 0, "a", 0, "a"},
      {&plain, kClientGui, 0, nullptr, 0, nullptr},
      {&plain, kClientOnaccess, 0, "a", 0, "fac"},
      {&plain, kClientCoordinator, 0, nullptr, 0, "fac"},
      {&plain, kClientProxy, 0x202010A, nullptr, 0, "mail"},
      {&plain, kClientProxy, 0x202010B, nullptr, 0, "mail"},
      {&plain, kClientProxy, 0x2030101, nullptr, 0, "web"},
      {&plain, kClientProxy, 0x2030102, nullptr, 0, "web"},
      {&plain, kClientProxy, 0x2030103, nullptr, 0, nullptr},
      {&plain, kClientProxy, 0x2020109, nullptr, 0, nullptr},
      {&plain, kClientStartup, 0, "a", 0, "start"},
      {&plain, 0x2000999, 0, "a", 0, nullptr},
      {&plain, kClientStartup, 0, nullptr, 0x2000, "start"},
      {&plain, kClientOnaccess, 0, nullptr, 0x2000, nullptr},
      {&plain, kClientOnaccess, 0, "a", 0x2000, "a"},
      {&guest, kClientGui, 0, "a", 0, "fac"},
      {&guest, kClientProxy, 0x2030101, nullptr, 0, "fac"},
      {&guest, kClientStartup, 0, nullptr, 0x2000, "start"},
      {nullptr, kClientGui, 0, "a", 0, "a"},
  };
  for (const auto &c : cases) {
    zorvs_itype = c.itype;
    const ScannerProfile *got = select_scanner_profile(cfg, c.client, c.subtype, c.name, c.flags);
    if (c.wanted) {
      ASSERT_NE(got, nullptr) << std::hex << c.client << " " << c.subtype;
      EXPECT_STREQ(got->NameText(), c.wanted) << std::hex << c.client << " " << c.subtype;
    } else {
      EXPECT_EQ(got, nullptr) << std::hex << c.client << " " << c.subtype;
    }
  }
  zorvs_itype = &plain;
  EXPECT_EQ(select_scanner_profile(nullptr, kClientGui, 0, "a", 0), nullptr);
  // With no settings at all, each lookup meets a missing node on its way and has to return none
  // instead of following it.
  CeConfiguration *empty = CeConfiguration::NewFromJson(nullptr);
  for (u32 client : {kClientGui, kClientOnaccess, kClientProxy, kClientStartup})
    EXPECT_EQ(select_scanner_profile(empty, client, 0x2030101, "a", 0), nullptr);
  empty->Unref();
  zorvs_itype = saved;
  cfg->Unref();
  json_decref(doc);
}

}  // namespace
