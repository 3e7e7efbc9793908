// The proxy agent and its plug-in manager under the test-only product with
// protocol scanning, over our configuration-engine module and our scanner
// module (scanning and web-content kinds) through the real loader: the
// enable switch, the list decisions, the phishing switch and the URL lists
// the engine builds.
#include "daemon/protect/proxy_agent.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/protect/config_observers.h"
#include "daemon/protect/web/web_testutil.h"
#include "platform/install_type.h"
#include "platform/install_type_test_product.h"

namespace {

using web_test::ProductScanner;
using web_test::scanner_calls;

// Packing with "o" takes over the caller's reference to value, so callers pass fresh JSON and
// don't free it. A null error means the write was accepted, and json_decref ignores null.
void set_value(const char *path, json_t *value) {
  json_t *error = rpc_api_screen_values_set(json_pack("{s:o}", path, value), 0);
  EXPECT_EQ(error, nullptr) << path;
  json_decref(error);
}

json_t *urls(std::initializer_list<const char *> entries) {
  json_t *array = json_array();
  for (const char *entry : entries) json_array_append_new(array, json_string(entry));
  return array;
}

// Opens the settings for the test product, and skips the test where that is not possible. Tests
// can leave their agent running, because TearDown releases it before settings_ is destroyed.
// TearDown also runs after a skip, when the slot is simply empty.
class WebSettings : public testing::Test {
 protected:
  void SetUp() override {
    if (!settings_.Open(itype_record_by_type(kItypeTrovTest)))
      GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
  }
  void TearDown() override { proxy_agent_release(); }

  confeng_test::ModuleSettings settings_;
};

// Counts the enable notices a plug-in gets.
class Counting : public PluginManager {
 public:
  void EnabledChanged(bool enabled) override { seen.push_back(enabled); }
  std::vector<bool> seen;

 protected:
  ~Counting() override = default;
};

// Start on a plain manager passes a null path, so turning the setting off doesn't reach it. The
// setting is still false when the watching manager begins, hence the first notice of false before
// the change to true.
TEST_F(WebSettings, APlainManagerStaysEnabledAndAWatchFollowsItsValue) {
  auto *plain = new PluginManager;
  EXPECT_TRUE(plain->Start());
  set_value("plugins.proxy.enabled", json_false());
  EXPECT_TRUE(plain->IsEnabled());
  // The creator's reference is the only one, so Unref is expected to report that the object is
  // gone; a false here would point to a leaked reference.
  EXPECT_TRUE(plain->Unref());

  auto *watching = new Counting;
  EXPECT_TRUE(watching->WatchEnabled("plugins.proxy.enabled"));
  EXPECT_EQ(watching->seen, std::vector<bool>{false});
  EXPECT_FALSE(watching->IsEnabled());
  set_value("plugins.proxy.enabled", json_true());
  EXPECT_EQ(watching->seen, (std::vector<bool>{false, true}));
  EXPECT_TRUE(watching->IsEnabled());
  EXPECT_TRUE(watching->Unref());
}

TEST_F(WebSettings, TheAgentFollowsItsEnableSwitchAndOldReadersKeepTheirValue) {
  EXPECT_FALSE(proxy_agent_is_enabled());
  proxy_agent_init(1);
  ASSERT_NE(proxy_agent_get(), nullptr);
  // The agent exists but is off: a successful start doesn't depend on the enable switch.
  EXPECT_FALSE(proxy_agent_is_enabled());

  auto *reader = new CERefCounter<PluginManager::CEBoolean>("plugins.proxy.enabled", nullptr,
                                                            nullptr, true);
  // A snapshot held across the change must keep false while the agent already reads true. By then
  // the observer has moved on to the new snapshot, so the test holds the last reference and its
  // Unref returns true.
  PluginManager::CEBoolean *held = reader->Get();
  set_value("plugins.proxy.enabled", json_true());
  EXPECT_TRUE(proxy_agent_is_enabled());
  EXPECT_FALSE(held->value);
  EXPECT_TRUE(held->Unref());
  // Integers are accepted as truth values: 0 switches off and 2 switches on.
  set_value("plugins.proxy.enabled", json_integer(0));
  EXPECT_FALSE(proxy_agent_is_enabled());
  set_value("plugins.proxy.enabled", json_integer(2));
  EXPECT_TRUE(proxy_agent_is_enabled());
  delete reader;

  // Every observer exists whatever the switch says.
  ProxyAgent *agent = proxy_agent_get();
  EXPECT_NE(agent->Settings(), nullptr);
  EXPECT_NE(agent->Verbose(), nullptr);
  EXPECT_NE(agent->Black(), nullptr);
  proxy_agent_release();
  EXPECT_EQ(proxy_agent_get(), nullptr);
  EXPECT_FALSE(proxy_agent_is_enabled());
}

// The scanner is opened without the web-content part. A first-wave start skips that check and
// succeeds; the later start has already dropped the old agent when it fails, so the slot ends up
// empty.
TEST_F(WebSettings, OutsideTheFirstWaveTheAgentNeedsTheWebContentModules) {
  ProductScanner scanning_only;
  if (!scanning_only.Open(kEngineBitScanner)) GTEST_SKIP() << "no signed modules";
  proxy_agent_init(1);
  EXPECT_NE(proxy_agent_get(), nullptr);
  proxy_agent_init(0);
  EXPECT_EQ(proxy_agent_get(), nullptr);
}

TEST_F(WebSettings, AnInstallationWithoutProtocolScanningHasNoAgent) {
  // The installation type is a global that other tests read, so it must be put back. The checks
  // use EXPECT, which carries on after a failure and still reaches the restore.
  install_type *saved = zorvs_itype;
  zorvs_itype = itype_record_by_type(ITYPE_TROV);
  proxy_agent_init(1);
  EXPECT_EQ(proxy_agent_get(), nullptr);
  EXPECT_FALSE(proxy_agent_is_enabled());
  EXPECT_FALSE(proxy_phishing_enabled());
  zorvs_itype = saved;
}

// Adds an engine with the web-content modules and a started agent whose three lists overlap on
// purpose: both.test is both white and black, and excluded.test has one path on the white list and
// one on the black list.
class WebAgent : public WebSettings {
 protected:
  void SetUp() override {
    WebSettings::SetUp();
    // The skip inside the base SetUp returns only from that function, so it has to be asked for
    // here before going on.
    if (IsSkipped()) return;
    if (!scanner_.Open(kEngineBitScanner | kEngineBitProtoscan)) GTEST_SKIP() << "no modules";
    // Written before the agent starts, so its first snapshots already contain these entries.
    set_value("plugins.proxy.url_exclude.url", urls({"excluded.test"}));
    set_value("plugins.proxy.url_white.url",
              urls({"white.test", "both.test", "excluded.test/white"}));
    set_value("plugins.proxy.url_black.url",
              urls({"black.test", "both.test", "excluded.test/black"}));
    proxy_agent_init(0);
    agent_ = proxy_agent_get();
    ASSERT_NE(agent_, nullptr);
  }
  // The agent goes before the engine that holds its lists.
  void TearDown() override { proxy_agent_release(); }

  ProductScanner scanner_;
  ProxyAgent *agent_ = nullptr;
};

// Asks all three decisions for each URL, with the lists as set up or with one switch changed.
TEST_F(WebAgent, ListDecisions) {
  struct Row {
    const char *url;
    const char *off;  // a list switched off, or the white-list-only switch
    bool white_listed, blocked, excluded;
  };
  // Rows with a switch pair up with rows without one. "excluded.test/black" is blocked and not
  // excluded, but with the black list off the exclusion holds; "both.test" passes through the
  // white list and is blocked once that list is off.
  const Row rows[] = {
      {"http://white.test/", nullptr, true, false, false},
      {"http://black.test/a", nullptr, false, true, false},
      {"http://www.both.test/", nullptr, true, false, false},
      {"http://other.test/", nullptr, false, false, false},
      {"http://excluded.test/", nullptr, false, false, true},
      {"http://excluded.test/white/x", nullptr, true, false, true},
      {"http://excluded.test/black", nullptr, false, true, false},
      {"http://other.test/", "url_allow_only_white_list", false, true, false},
      {"http://excluded.test/", "url_allow_only_white_list", false, true, false},
      {"http://excluded.test/white", "url_allow_only_white_list", true, false, true},
      {"http://both.test/", "url_white.enable", false, true, false},
      {"http://excluded.test/white", "url_white.enable", false, false, true},
      {"http://black.test/", "url_black.enable", false, false, false},
      {"http://excluded.test/black", "url_black.enable", false, false, true},
      {"http://excluded.test/", "url_exclude.enable", false, false, false},
      // The white list and the exclusions allow, so a host a browser
      // refuses is on neither; the black list still reads the host a
      // lenient peer reaches. Tabs and line breaks are not there for any.
      {"http://white.test%2F.evil.test/", nullptr, false, false, false},
      {"http://excluded.test%2F.evil.test/", nullptr, false, false, false},
      {"http://both.test%2F.evil.test/", nullptr, false, true, false},
      {"http:\t//black.test/a", nullptr, false, true, false},
      {"http:\t//excluded.test/", nullptr, false, false, true},
      {"ht\ntp://white.test/", nullptr, true, false, false},
      {nullptr, nullptr, false, false, false},
  };
  for (const Row &row : rows) {
    const std::string off = row.off ? std::string("plugins.proxy.") + row.off : "";
    // This switch is the odd one out: its rows turn it on, while rows naming a list's enable turn
    // that off. The end of the loop sets the opposite value, so a row doesn't affect the next and
    // the order of rows doesn't matter.
    const bool white_only = off == "plugins.proxy.url_allow_only_white_list";
    if (row.off) set_value(off.c_str(), white_only ? json_true() : json_false());
    const std::string name = std::string(row.url ? row.url : "(none)") + " " +
                             (row.off ? row.off : "");
    // The null address goes through the decisions unchanged; a hit message would then carry zeros
    // in the address area.
    EXPECT_EQ(proxy_url_white_listed(agent_, row.url, nullptr), row.white_listed) << name;
    EXPECT_EQ(proxy_url_user_blocked(agent_, row.url, nullptr), row.blocked) << name;
    EXPECT_EQ(proxy_url_excluded(agent_, row.url, nullptr), row.excluded) << name;
    if (row.off) set_value(off.c_str(), white_only ? json_false() : json_true());
  }
}

TEST_F(WebAgent, PhishingSwitchGetsTheFirstValueAndEveryChange) {
  EXPECT_TRUE(proxy_phishing_enabled());
  // Drops the call made when SetUp started the agent, so that the log below holds just the changes
  // of this test.
  web_test::clear_scanner_calls();
  set_value("plugins.proxy.protoscan.common.phishing_protection_enabled", json_false());
  EXPECT_FALSE(proxy_phishing_enabled());
  set_value("plugins.proxy.protoscan.common.phishing_protection_enabled", json_true());
  EXPECT_EQ(web_test::calls_of("phishing"), "phishing 0\nphishing 1\n");
  // A second start builds a new phishing observer, whose first notice passes the current value on.
  // That explains the third line, "phishing 1", although the setting did not change.
  proxy_agent_init(0);
  EXPECT_EQ(web_test::calls_of("phishing"), "phishing 0\nphishing 1\nphishing 1\n");
}

// An entry the engine would refuse never reaches a stored list: the write
// is refused and the list in use stays whole.
TEST_F(WebAgent, AnEntryTheEngineRefusesIsRefusedAtTheWriteAndTheListStays) {
  // Replaces the list while the agent runs; later.test matches at once, which shows that the
  // observer has built a new engine list.
  set_value("plugins.proxy.url_white.url", urls({"good.test", "later.test"}));
  EXPECT_TRUE(proxy_url_white_listed(agent_, "http://later.test/", nullptr));
  web_test::clear_scanner_calls();
  // Four wrong shapes: a good list with one bad entry in the middle, an empty entry, an array of
  // mixed JSON types, and a plain text where an array belongs.
  for (json_t *list : {urls({"good.test", "bad entry", "other.test"}), urls({""}),
                       json_pack("[i,s,n,{}]", 1, "good.test"), json_string("good.test")}) {
    json_t *error =
        rpc_api_screen_values_set(json_pack("{s:o}", "plugins.proxy.url_white.url", list), 0);
    EXPECT_NE(error, nullptr);
    json_decref(error);
  }
  // The log was cleared after the good list was built, so a single "list add" would mean that a
  // refused write had reached the engine.
  EXPECT_EQ(scanner_calls().find("list add"), std::string::npos) << scanner_calls();
  EXPECT_TRUE(proxy_url_white_listed(agent_, "http://good.test/", nullptr));
  EXPECT_TRUE(proxy_url_white_listed(agent_, "http://later.test/", nullptr));
  // other.test stood in a refused list, next to the bad entry; a match would mean that the valid
  // part of it had been stored.
  EXPECT_FALSE(proxy_url_white_listed(agent_, "http://other.test/", nullptr));
}

TEST_F(WebAgent, VerboseMask) {
  struct Row {
    u32 verbose, mask, masked;
    bool logging;
  };
  // The values lie around the limits: 6 is quiet and 7 logs, and 0x5F00 has only bits that the
  // default mask clears. In the last row the mask 0x100 leaves 0, yet logging is on, because
  // proxy_verbose_logging applies its own masks and not the row's.
  const Row rows[] = {{0, 0, 0, false},           {6, 0, 6, false},
                      {7, 0, 7, true},            {0x2000, 0x2000, 0x2000, true},
                      {0x5F00, 0, 0, false},      {0xFFFFFFFF, 0, 0xFFFF80FF, true},
                      {0x2000, 0x100, 0, true}};
  for (const Row &row : rows) {
    set_value("plugins.proxy.verbose", json_integer(row.verbose));
    EXPECT_EQ(proxy_verbose_mask(agent_, row.mask), row.masked) << row.verbose;
    EXPECT_EQ(proxy_verbose_logging(agent_), row.logging) << row.verbose;
  }
}

}  // namespace
