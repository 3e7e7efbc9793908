// Web control on the every-feature test product with our scanner module and
// parental companion through the real loader: the holder's life, decisions
// over a rule fixture with users and groups from the sandbox's /etc, block
// pages, the web-control log read back, and the URL check's answer over a
// real Unix socket with and without a manager.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/name_cache.h"
#include "daemon/dispatch/scanner_testing.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/disklog_reader.h"
#include "daemon/logs/disklog_store.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/protect/config_observers.h"
#include "daemon/protect/proxy_agent.h"
#include "daemon/protect/web/profiles.h"
#include "daemon/protect/web/url_check.h"
#include "daemon/protect/web/web_control_manager.h"
#include "daemon/protect/web/web_testutil.h"
#include "daemon/protect/web_control.h"
#include "daemon/services/process_info.h"
#include "ipc/config_rpc.h"
#include "ipc/ipc_catalogue.h"
#include "modules/parental/parental.h"
#include "platform/install_paths.h"
#include "platform/install_testutil.h"
#include "platform/install_type.h"
#include "platform/install_type_test_product.h"

namespace {

using namespace scanner_testing;

// Web protection and plain HTTP are on while the exclude, white and black URL lists are empty, so
// a URL check in these tests is not settled by an entry of those lists.
const char kProxySettings[] = R"({
  "enabled": true, "listen_port": 8091, "verbose": 0,
  "protoscan": {
    "common": {"web_protection_enabled": true, "email_protection_enabled": false,
               "phishing_protection_enabled": false},
    "http": {"enable": true, "ssl_enable": false, "ports": "80", "ssl_ports": "443"},
    "ftp": {"enable": false, "ssl_enable": false, "ports": "21", "ssl_ports": "990"},
    "pop3": {"enable": false, "ssl_enable": false, "ports": "110", "ssl_ports": "995"},
    "imap": {"enable": false, "ssl_enable": false, "ports": "143", "ssl_ports": "993"}},
  "url_exclude": {"enable": true, "notify": false, "url": []},
  "url_white": {"enable": true, "notify": false, "url": []},
  "url_black": {"enable": true, "notify": false, "url": []},
  "url_allow_only_white_list": false})";

// Rules in evaluation order.
const char kWebctlSettings[] = R"({"enabled": true, "verbose": 0, "profiles": [
  {"enabled": true, "severity": 5, "users": ["alice"], "action": 1, "type": 0,
   "urls": ["blocked-for-alice"]},
  {"enabled": false, "severity": 9, "action": 1, "type": 0, "urls": ["disabled-rule"]},
  {"enabled": true, "severity": 6, "groups": ["kids"], "action": 2, "type": 0,
   "urls": ["action-two"]},
  {"enabled": true, "severity": 7, "groups": ["kids"], "action": 1, "type": 0,
   "urls": ["kidsblock", "kidsblock"]},
  {"enabled": true, "severity": 8, "groups": ["kids"], "action": 0, "type": 0,
   "urls": ["kidsblock", "action-two"]},
  {"enabled": true, "severity": 3, "groups": ["kids"], "action": 1, "type": 1,
   "categories": [12, 12]},
  {"enabled": true, "severity": 2, "groups": ["kids"], "action": 0, "type": 1,
   "categories": [7]},
  {"enabled": true, "severity": 1, "users": ["carol"], "action": 0, "type": 1,
   "categories": [3]},
  {"enabled": true, "severity": 4, "groups": ["staff"], "action": 1, "type": 0,
   "urls": ["staffblock"]}]})";

const char kDisklogSettings[] = R"({"lifetime_enabled": false, "lifetime": 0,
  "optimize_enabled": false, "optimize_percent": 0, "max_last": 100})";

// Groups of the sandbox's /etc (an overlay of the test's own).
const char kGroupFixture[] = "kids:x:4201:bob,dave\nstaff:x:4202:erin\n";

// The verdict webctl_decide gives for a block, found again at offset 8 of a URL check's record.
// Each other decision in these tests gives 0, whether a rule allowed the URL or no rule matched.
constexpr u32 kBlock = 768;

// Ties the RPC object to the fixture's life. Copying is deleted because a second copy would run
// rpc_api_destroy twice.
class RpcObject {
 public:
  RpcObject() { rpc_daemon_create("TROV", nullptr, nullptr); }
  ~RpcObject() { rpc_api_destroy(); }
  RpcObject(const RpcObject &) = delete;
  RpcObject &operator=(const RpcObject &) = delete;
};

// Looks up a test hook in the copy of the parental module that the engine has already loaded.
// RTLD_NOLOAD keeps this from loading the module itself, so without an engine the result is null
// and callers must check it. The dlclose gives back only the reference taken here; the returned
// pointer stays usable for as long as the engine keeps the module loaded.
template <typename Fn>
Fn parental_entry(const char *name) {
  const std::string path = std::string(CONFENG_TEST_MODULE_DIR) + "parental.so";
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!library) return nullptr;
  auto entry = reinterpret_cast<Fn>(dlsym(library, name));
  dlclose(library);
  return entry;
}

// Asks twice: the first call, with no room, returns the size including the final NUL, and the
// second fills the string. The NUL is then dropped, so a loaded module with no recorded calls
// gives an empty text, which differs from the marker for a module that is not loaded.
std::string parental_calls_text() {
  auto calls = parental_entry<uint64_t (*)(char *, uint64_t)>("parental_calls");
  if (!calls) return "(not loaded)";
  std::string out(calls(nullptr, 0), '\0');
  calls(out.data(), out.size());
  out.pop_back();
  return out;
}

// Counts only occurrences that begin a line, so the same words inside a URL or later in a line do
// not add to the result. In "white u\ncategories u\ncategories u\n" the start "categories " is
// counted twice.
int count_lines(const std::string &text, const std::string &start) {
  int n = 0;
  size_t at = 0;
  while ((at = text.find(start, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') ++n;
    at += start.size();
  }
  return n;
}

void parental_clear() {
  if (auto clear = parental_entry<void (*)()>("parental_calls_clear")) clear();
}

// Makes the module answer the given operation with this result until it is set again; 0 restores
// normal answers. The setting outlasts a single decision, so a test can stack several failures,
// and TearDown has to clear them for the next test.
void parental_fail_op(u32 code, u32 result) {
  if (auto fail = parental_entry<void (*)(uint32_t, uint32_t)>("parental_fail")) fail(code, result);
}

// Reads the records of one log in the order the store returns them. A store that cannot be opened
// gives an empty list, just like a log without records.
std::vector<std::string> log_records(const char *name) {
  std::vector<std::string> out;
  const std::string path = std::string(disklog_data_dir()) + "/" + name;
  disklog_store *store = disklog_store_open(path.c_str(), 0);
  if (!store) return out;
  void *area = nullptr;
  u32 capacity = 0, length = 0, kind = 0;
  // The reader gets the same area and capacity on every turn and may replace the area to make
  // room, so each record is copied out before the next read and the area is freed once, after the
  // loop.
  while (disklog_read_record(store, &kind, nullptr, nullptr, nullptr, &area, &capacity, &length))
    out.emplace_back(static_cast<const char *>(area), length);
  free(area);
  disklog_store_close(store);
  return out;
}

u32 word_at(const std::string &b, size_t offset) {
  u32 v = 0;
  if (offset + 4 <= b.size()) memcpy(&v, b.data() + offset, 4);
  return v;
}

std::string text_at(const std::string &b, u32 offset) {
  if (offset == 0 || offset >= b.size()) return "<none>";
  return std::string(b.c_str() + offset);
}

// A page with "${LangID}" filled in as the daemon fills it.
std::string expanded(const std::string &text) {
  // The 128 spare bytes leave room for the variable's value to be longer than its placeholder. The
  // size goes in as the room available and comes back as the length of the filled-in page.
  std::vector<char> work(text.size() + 128, '\0');
  memcpy(work.data(), text.data(), text.size());
  unsigned size = static_cast<unsigned>(work.size());
  if (append_langid_variable(work.data(), &size, static_cast<unsigned>(text.size())) != 0)
    return "(no language id)";
  return std::string(work.data(), size);
}

// The scanner's user and group name caches, made before its threads run.
struct NameCaches {
  NameCaches() {
    if (!pwname) pwname = new PWName();
    if (!grname) grname = new GRName();
  }
};

// Runs each test against the real loader with its own settings trees. SetUp prepares everything
// except web control itself: each test calls webctl_attach on its own, so it can first change a
// setting or look at the state without a holder.
class WebControl : public testing::Test {
 protected:
  void SetUp() override {
    // The pointer setlocale returns may be overwritten by the next call, so the name is copied
    // into a string before the locale is changed.
    saved_locale_ = setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // A skip or a failed assertion leaves SetUp here, but TearDown still runs. It therefore looks
    // at attached_ and saved_itype_ before it undoes anything.
    if (!engine_.Open(Kinds())) GTEST_SKIP() << "no modules";
    saved_itype_ = zorvs_itype;
    zorvs_itype = itype_record_by_type(kItypeTrovEveryFeatureTest);
    // The install root is made once and deliberately kept for the whole process, so logs of an
    // earlier test in the same process would still be there. That is why both log files are
    // removed before each test.
    static install_test::InstallRoot *root = new install_test::InstallRoot();
    if (!install_dirs_get(1, root->root().c_str())) abort();
    std::filesystem::create_directories(disklog_data_dir());
    for (const char *name : {"webctllog.dat", "urllog.dat"})
      std::filesystem::remove(std::string(disklog_data_dir()) + "/" + name);
    // The groups are appended so that those already in the file stay. The temporary stream closes
    // at the end of this statement, so the lines are on disk before anything looks up a group.
    std::ofstream(kGroupPath, std::ios::app) << kGroupFixture;

    // The table is built from the product record set above, so zorvs_itype has to be replaced
    // first. With Feature() false, only the "webctl" entry is switched off in it.
    json_t *features = runtime_feature_table(zorvs_itype);
    if (!Feature())
      json_object_set_new(json_object_get(json_object_get(features, "features"), "webctl"),
                          "enabled", json_integer(0));
    char *features_text = json_dumps(features, 0);
    json_decref(features);
    fake_engine::Set(kRuntimeSettingsPath, features_text);
    free(features_text);
    fake_engine::Set("daemon.settings.disklogs", kDisklogSettings);
    fake_engine::Set("plugins.proxy", kProxySettings);
    fake_engine::Set("plugins.webctl", kWebctlSettings);
    // All settings are in place before the first attach, so the observers never start from an
    // empty tree. TearDown releases in the reverse order, with web control first because it was
    // attached last.
    ce_runtime_attach_nowatch();
    ce_disklogs_attach();
    proxy_agent_init(0);
    attached_ = true;
    parental_clear();
  }
  void TearDown() override {
    if (attached_) {
      // Also runs after tests that never attached web control or have already released it, so
      // webctl_release must accept that there is no holder.
      webctl_release();
      proxy_agent_release();
      ce_disklogs_release();
      ce_runtime_release();
    }
    // The three failures are cleared while engine_ is still open, since members are destroyed only
    // after TearDown. If the module was never loaded, these calls do nothing.
    parental_fail_op(PARENTAL_OP_CATEGORIES, 0);
    parental_fail_op(PARENTAL_OP_PAGE_FROM_TEMPLATE, 0);
    parental_fail_op(PARENTAL_OP_PAGE_FROM_RECORD, 0);
    if (saved_itype_) zorvs_itype = saved_itype_;
    setlocale(LC_CTYPE, saved_locale_.c_str());
  }
  // Kinds and Feature are read from SetUp, not from a constructor, so the overrides of the derived
  // fixtures take effect.
  virtual u32 Kinds() const {
    return kEngineBitScanner | kEngineBitProtoscan | kEngineBitParental | kEngineBitTranslator;
  }
  virtual bool Feature() const { return true; }

  struct Verdict {
    u32 code;
    std::string page;
  };
  // Runs one decision with a fresh page buffer and copies the page out before the buffer is freed.
  // The bytes are taken by length, so an untouched buffer gives an empty page.
  static Verdict Decide(const char *url, const char *user, const char *group) {
    buffer *page = BufferNew(0);
    const u32 code = webctl_decide(url, nullptr, user, group, page);
    Verdict v{code, std::string(BufferData(page), BufferLength(page))};
    BufferFree(page);
    return v;
  }

  static constexpr const char *kGroupPath = "/etc/group";
  // Members are built in this order and destroyed in reverse: the name caches must exist before
  // the scanner, and the engine goes first, while the scanner and the RPC object are still there.
  NameCaches names_;
  Scanner scanner_{1, 0, 0};
  RpcObject rpc_;
  RootOnlyPrivileges privileges_;
  web_test::ProductScanner engine_;
  install_type *saved_itype_ = nullptr;
  std::string saved_locale_;
  bool attached_ = false;
};

class WebControlFeatureOff : public WebControl {
  bool Feature() const override { return false; }
};

class WebControlWithoutTranslator : public WebControl {
  u32 Kinds() const override {
    return kEngineBitScanner | kEngineBitProtoscan | kEngineBitParental;
  }
};

// With the feature off, attaching is without effect, and switching web control on afterwards
// cannot make up for it.
TEST_F(WebControlFeatureOff, AttachMakesNoHolder) {
  webctl_attach();
  webctl_set_enabled(true);
  EXPECT_FALSE(webctl_is_enabled());
  EXPECT_EQ(Decide("http://x.test/blocked-for-alice", "alice", nullptr).code, 0u);
  // An empty text means that the module is loaded but was not asked anything. A successful attach
  // would have left a "refresh" line.
  EXPECT_EQ(parental_calls_text(), "");
}

// The engine is opened without the translator kind, so the manager's start fails although settings
// and feature allow it. The URL that is blocked for alice elsewhere now gets verdict 0, and a
// later switch-on does not retry the start with success.
TEST_F(WebControlWithoutTranslator, StartFailsWithoutModuleFlag0x400AndTheHolderEmpties) {
  webctl_attach();
  EXPECT_FALSE(webctl_is_enabled());
  EXPECT_EQ(Decide("http://x.test/blocked-for-alice", "alice", nullptr).code, 0u);
  webctl_set_enabled(true);
  EXPECT_EQ(Decide("http://x.test/blocked-for-alice", "alice", nullptr).code, 0u);
}

TEST_F(WebControl, UserGroupsComeFromTheGroupDatabaseOnce) {
  UserGroupCache cache;
  const std::vector<std::string> *bob = user_groups_get(&cache, "bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(*bob, std::vector<std::string>{"kids"});
  std::ofstream(kGroupPath, std::ios::app) << "late:x:4203:bob\n";
  // The group added for bob after the first lookup must not appear: the cache returns the very
  // same list, not just an equal one. A user unknown to the database gets an empty list rather
  // than null, so callers can walk the result without a check.
  EXPECT_EQ(user_groups_get(&cache, "bob"), bob);
  EXPECT_EQ(*bob, std::vector<std::string>{"kids"});
  const std::vector<std::string> *stranger = user_groups_get(&cache, "nobody-here");
  ASSERT_NE(stranger, nullptr);
  EXPECT_TRUE(stranger->empty());
}

TEST_F(WebControl, RulesDecideInOrderAndEachDecisionIsLogged) {
  webctl_attach();
  ASSERT_TRUE(webctl_is_enabled());
  // One decision and the log record it should leave. The verdict alone cannot tell an allowing
  // rule from no match, as both are 0; code tells them apart, being 52 or 50 for an allowing rule
  // and 0 when nothing is logged.
  struct Case {
    const char *url;
    const char *user;
    const char *group;
    u32 verdict;
    u32 code;  // 0: nothing logged
    u32 category;
    u32 severity;
    const char *pattern;
  };
  // For "action-two", bob's rule of severity 6 has action 2 and is skipped, the block rule of
  // severity 7 does not match, and the allow rule of severity 8 decides, giving code 52. For
  // "kidsblock" the rule of severity 7 comes before the allow rule of severity 8 and blocks with
  // 53. Order in the profile decides, not severity.
  const Case cases[] = {
      {"http://x.test/blocked-for-alice", "alice", "users", kBlock, 53, 0, 5, "blocked-for-alice"},
      {"http://x.test/disabled-rule", "alice", nullptr, 0, 0, 0, 0, nullptr},
      // bob is in "kids" by the group database; action 2 is passed over.
      {"http://x.test/action-two", "bob", "users", 0, 52, 0, 8, "action-two"},
      // Block before allow; no user: decided by the group.
      {"http://x.test/kidsblock", nullptr, "kids", kBlock, 53, 0, 7, "kidsblock"},
      {"http://games.trov.test/", "dave", "users", kBlock, 51, 12, 3, ""},
      {"http://news.trov.test/", "carol", nullptr, 0, 50, 3, 1, ""},
      // The global white list overrules a matching block rule.
      {"http://white.trov.test/kidsblock", "bob", nullptr, 0, 0, 0, 0, nullptr},
      {"http://x.test/staffblock", "erin", nullptr, kBlock, 53, 0, 4, "staffblock"},
      {"http://x.test/plain", "bob", "kids", 0, 0, 0, 0, nullptr},
      // The module may not rate it: the rules see no categories.
      {"http://noauth.trov.test/", "dave", nullptr, 0, 0, 0, 0, nullptr},
  };
  std::vector<const Case *> logged;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    const Verdict v = Decide(c.url, c.user, c.group);
    EXPECT_EQ(v.code, c.verdict);
    EXPECT_EQ(v.page.empty(), c.verdict == 0);
    if (c.code) logged.push_back(&c);
  }
  // Six of the ten cases carry a code, so six records are expected, in the order of the decisions.
  // The size is asserted because the loop below uses one index for both lists.
  const std::vector<std::string> records = log_records("webctllog.dat");
  ASSERT_EQ(records.size(), logged.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string &r = records[i];
    const Case &c = *logged[i];
    SCOPED_TRACE(c.url);
    EXPECT_EQ(word_at(r, 0), 40u);
    EXPECT_EQ(word_at(r, 4), c.category);
    EXPECT_EQ(word_at(r, 8), c.severity);
    EXPECT_EQ(text_at(r, word_at(r, 12)), c.url);
    EXPECT_EQ(text_at(r, word_at(r, 16)), c.pattern);
    // A missing user is logged as an empty text that is present, while a missing group leaves its
    // offset at 0. The group logged is the one passed in: bob is matched through "kids", yet his
    // record says "users".
    const std::string account = c.user ? c.user : "";
    EXPECT_EQ(text_at(r, word_at(r, 20)), account);
    EXPECT_EQ(text_at(r, word_at(r, 24)), account);
    const std::string group = c.group ? c.group : "<none>";
    EXPECT_EQ(text_at(r, word_at(r, 28)), group);
    EXPECT_EQ(text_at(r, word_at(r, 32)), group);
    EXPECT_EQ(word_at(r, 36), c.code);
  }
}

TEST_F(WebControl, CategoriesAreFetchedOncePerDecisionAndFailuresGiveTheFatalPage) {
  webctl_attach();
  // Attaching asks the module for one refresh. It is cleared away so that the next check sees only
  // the calls of a single decision.
  EXPECT_EQ(parental_calls_text(), "refresh\n");
  parental_clear();
  // Two category rules for dave, neither matching news: one fetch, which
  // is two questions (the first answer asks for room).
  EXPECT_EQ(Decide("http://news.trov.test/", "dave", nullptr).code, 0u);
  EXPECT_EQ(parental_calls_text(), "white http://news.trov.test/\n"
                                   "categories http://news.trov.test/\n"
                                   "categories http://news.trov.test/\n");
  // Users no category rule concerns cause none.
  parental_clear();
  EXPECT_EQ(Decide("http://news.trov.test/", "alice", nullptr).code, 0u);
  EXPECT_EQ(count_lines(parental_calls_text(), "categories "), 0);

  // An answer asking for more than 1 MiB is refused before anything grows.
  parental_clear();
  // Only one categories question is expected here: the first answer already asks for too much
  // room, so the second question of a normal fetch is never put.
  const Verdict huge = Decide("http://huge.trov.test/", "dave", nullptr);
  EXPECT_EQ(huge.code, kBlock);
  EXPECT_EQ(huge.page, "Unexpected fatal error in parental control");
  EXPECT_EQ(count_lines(parental_calls_text(), "categories "), 1);

  // When categories cannot be fetched for a user whom a category rule concerns, the decision is a
  // block, not an allow. No rule has decided, so the log stays empty even though a page is shown.
  parental_fail_op(PARENTAL_OP_CATEGORIES, 7);
  const Verdict failed = Decide("http://games.trov.test/", "dave", nullptr);
  EXPECT_EQ(failed.code, kBlock);
  EXPECT_EQ(failed.page, "Unexpected fatal error in parental control");
  EXPECT_TRUE(log_records("webctllog.dat").empty());
}

TEST_F(WebControl, BlockPagesFallBackFromTheStyleToTheRecordToTheEmergencyText) {
  webctl_attach();
  const char *url = "http://x.test/blocked-for-alice";
  // The page must equal the expanded template, and the placeholder must be gone as well, since a
  // page that still holds "${LangID}" would show the variable to the user.
  const Verdict styled = Decide(url, "alice", nullptr);
  EXPECT_EQ(styled.page, expanded(kParentalTemplatePage));
  EXPECT_EQ(styled.page.find("${LangID}"), std::string::npos);

  parental_fail_op(PARENTAL_OP_PAGE_FROM_TEMPLATE, 5);
  const Verdict from_record = Decide(url, "alice", nullptr);
  EXPECT_EQ(from_record.code, kBlock);
  EXPECT_EQ(from_record.page,
            expanded(std::string(kParentalRecordPrefix) + url + kParentalRecordSuffix));

  // The template failure set above is still in force. Both ways of making a page now fail, which
  // leaves the fixed text, and the verdict remains a block throughout.
  parental_fail_op(PARENTAL_OP_PAGE_FROM_RECORD, 5);
  const Verdict emergency = Decide(url, "alice", nullptr);
  EXPECT_EQ(emergency.code, kBlock);
  EXPECT_EQ(emergency.page, "Blocked (Emergency Text)");
}

TEST_F(WebControl, VerboseMatchingComparesEachKeptPatternAndCategoryOnce) {
  // Set before attaching, so the manager already starts with this verbosity and the comparisons of
  // the first decision are reported.
  fake_engine::Set("plugins.webctl.verbose", "2");
  webctl_attach();
  // No URL rule matches; both category rules of "kids" are tried.
  EXPECT_EQ(Decide("http://news.trov.test/plain", "bob", nullptr).code, 0u);
  // Two rules of "kids" hold "kidsblock": the block rule, which lists it twice but keeps it once,
  // and the allow rule. That makes two comparisons; without the duplicate removal there would be
  // three. In the same way the doubled 12 is compared once.
  EXPECT_EQ(count_events(0, "to kidsblock"), 2);
  EXPECT_EQ(count_events(0, "to 12"), 1);
  EXPECT_EQ(count_events(0, "to 7"), 1);
  EXPECT_EQ(count_events(0, "ALLOW 'no rule match'"), 1);
}

TEST_F(WebControl, MatchLabelsSayWhereThePatternLies) {
  json_t *rule = json_loads(R"({"severity": 1, "action": 1, "type": 0,
                                "urls": ["ads", "site", "frag"]})", 0, nullptr);
  // The entry is counted by references and its destructor is protected, so it is made with new and
  // given up with Unref. The JSON rule is released at once, so the entry must hold its own
  // patterns.
  auto *entry = new WebControlManager::WebctlEntry(rule);
  json_decref(rule);
  entry->MatchUrl("site/x?ads=1", 2);
  entry->MatchUrl("site/x?y#z", 2);
  entry->MatchUrl("page#frag", 2);
  entry->MatchUrl("frag/#x", 2);
  entry->Unref();
  EXPECT_EQ(count_events(0, "MATCH ads"), 1);
  EXPECT_EQ(count_events(0, "MATCH query site"), 1);
  // The count is 2 because "MATCH frag" is also the beginning of "MATCH fragment frag". One event
  // comes from "page#frag" and the other from "frag/#x", and the next line singles out the latter.
  EXPECT_EQ(count_events(0, "MATCH frag"), 2);
  EXPECT_EQ(count_events(0, "MATCH fragment frag"), 1);
}

// Three threads keep deciding while the main thread switches web control off and on twenty times
// and then releases it. Decisions may therefore be running at the moment the holder goes away, and
// they must finish or give 0.
TEST_F(WebControl, SwitchingAndReleasingWhileDecisionsRun) {
  webctl_attach();
  std::atomic<bool> stop{false};
  std::atomic<int> blocked{0};
  std::vector<std::thread> deciders;
  for (int i = 0; i < 3; ++i)
    deciders.emplace_back([&] {
      while (!stop.load()) {
        if (Decide("http://x.test/kidsblock", "bob", nullptr).code == kBlock) ++blocked;
      }
    });
  for (int i = 0; i < 20; ++i) {
    // Even turns switch off and odd turns switch on, so the last turn, 19, leaves web control
    // enabled and the release below meets a working manager.
    webctl_set_enabled(i % 2 == 1);
    std::this_thread::yield();
  }
  webctl_release();
  // Without a holder every verdict is 0 and switching does nothing.
  webctl_set_enabled(true);
  // The threads are stopped only after the release, so some decisions also run with no holder at
  // all. The join must come before the locals they use by reference go out of scope.
  stop.store(true);
  for (std::thread &t : deciders) t.join();
  EXPECT_EQ(Decide("http://x.test/kidsblock", "bob", nullptr).code, 0u);
}

TEST_F(WebControl, TheUrlCheckAnswersWebControlBlocksWithThePage) {
  webctl_attach();
  const int proxy = identified_client(scanner_, 0, CLIENT_ID_PROXY);
  ASSERT_GE(proxy, 0);
  // Sends one URL check of the given kind and reads its reply. The message is 18 words, 72 bytes,
  // followed by the tail, and add returns the offset of each piece from the start of the message.
  // Here the URL lies at 72, the ten address bytes at 96, and the two id texts at 106 and 111.
  auto check = [proxy](u32 kind) {
    std::vector<u32> words(18, 0);
    words[1] = IPC_MSG_URLCHECK;
    words[3] = CLIENT_ID_PROXY;
    words[6] = kind;
    std::string tail;
    auto add = [&](const std::string &bytes) {
      const u32 at = static_cast<u32>(72 + tail.size());
      tail += bytes;
      return at;
    };
    words[11] = add(std::string("http://x.test/kidsblock") + '\0');
    // The length is given because these bytes contain zeros; a plain C string would end at the
    // first of them.
    words[14] = add(std::string("\x06\x00\x00\x00\x7f\x00\x00\x01\x00\x50", 10));
    words[15] = add(std::to_string(4201 + 1000) + '\0');
    words[16] = add(std::string("4201") + '\0');
    EXPECT_TRUE(write_all(proxy, frame(words, tail)));
    return read_reply(proxy);
  };
  // The group id names "kids" in the group database.
  const Reply kind1 = check(1);
  ASSERT_EQ(kind1.Word(5), 0u) << error_record(kind1).text;
  EXPECT_EQ(kind1.Word(6), URL_CHECK_WEBCTL);
  // The reply's own header takes 36 bytes and the record follows it. The record has 28 bytes of
  // words, with the page's offset at 20 and its length at 24, so the page starts right behind
  // them.
  const std::string record = kind1.bytes.substr(36);
  const std::string page = expanded(kParentalTemplatePage);
  EXPECT_EQ(word_at(record, 0), 28u);
  EXPECT_EQ(word_at(record, 8), kBlock);
  EXPECT_EQ(word_at(record, 20), 28u);
  EXPECT_EQ(word_at(record, 24), page.size());
  EXPECT_EQ(record.substr(28), page);
  // Kind 2 gets the same verdict without the page: the reply ends after the record's words, at 64
  // bytes, and the page length is 0.
  const Reply kind2 = check(2);
  EXPECT_EQ(kind2.Word(6), URL_CHECK_WEBCTL);
  EXPECT_EQ(kind2.bytes.size(), 36u + 28u);
  EXPECT_EQ(word_at(kind2.bytes.substr(36), 24), 0u);
  // Web-control answers add no URL-log record.
  EXPECT_TRUE(log_records("urllog.dat").empty());

  // The product's state: no holder, so the same URL is allowed.
  webctl_release();
  EXPECT_EQ(check(1).Word(6), URL_CHECK_ALLOWED);
}

}  // namespace
