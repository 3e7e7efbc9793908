// The settings copies: what each subtree reader takes and refuses (a
// refused subtree leaves the copy alone), and the store requests that
// write member by member.
#include "syscon/console_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds JSON texts to the settings readers and compares the global copies, and the store requests
// built from them, with what is expected. The requests are built but not sent, so no daemon is
// needed. The copies are globals shared by the tests, so each test applies the values it checks
// later. parse returns an object the test has to release, while dump releases what it is given,
// which lets a request be built and compared in one expression.
json_t *parse(const char *text) {
  json_t *value = json_loads(text, JSON_DECODE_ANY, nullptr);
  EXPECT_NE(value, nullptr) << text;
  return value;
}

std::string dump(json_t *value) {
  // Sorted keys and the compact form make the text independent of the order of insertion.
  char *text = json_dumps(value, JSON_SORT_KEYS | JSON_COMPACT);
  std::string out = text ? text : "";
  free(text);
  json_decref(value);
  return out;
}

TEST(ConsoleSettings, EachSubtreeTakesWhatUnpacksAndKeepsTheCopyOtherwise) {
  // The rows run in order on the same copies, and each tag's refused rows follow an accepted one,
  // so a reader that wrote before checking could show up below. true is a boolean where an integer
  // is asked for, and 4294967296 is 2^32, beyond int.
  const struct {
    SettingsTag tag;
    const char *json;
    bool taken;
  } cases[] = {
      {TAG_SYSCON, R"({"admin_password":"pw","updates_enabled":1,"system_upd_enabled":0})", true},
      {TAG_SYSCON, R"({"admin_password":5,"updates_enabled":1,"system_upd_enabled":0})", false},
      {TAG_SYSCON, R"({"admin_password":"x","updates_enabled":true,"system_upd_enabled":0})",
       false},
      {TAG_SYSCON, R"({"admin_password":"x","updates_enabled":4294967296,"system_upd_enabled":0})",
       false},
      {TAG_SYSCON, R"({"admin_password":"x","updates_enabled":1})", false},
      {TAG_PROXY,
       R"({"use":1,"server":{"address":"proxy","port":3128,"credentials":{"username":"u","password":"p"}}})",
       true},
      {TAG_PROXY, R"({"use":1,"server":{"address":"proxy","port":3128}})", false},
      {TAG_APPLIANCE, R"({"ssh_enabled":1,"ssh_password":"s","repo_url":"http://r"})", true},
      {TAG_APPLIANCE, R"({"ssh_enabled":1})", false},
      {TAG_SCACHE,
       R"({"enabled":1,"syslog_class":7,"cache_entries":10,"port":3310,"hmac_key":"k","loglevel":1})",
       true},
      {TAG_SCACHE, R"({"enabled":1,"port":3310})", false},
      {TAG_SVA, R"({"epsec_port":48651,"epsec_iface":"eth1","vm_threads":4,"enabled":false})",
       true},
      {TAG_SVA, R"({"epsec_port":"48651","epsec_iface":"eth1","vm_threads":4})", false},
      {TAG_SYSCON, "null", false},
      {TAG_PROXY, "[]", false},
  };
  for (const auto &c : cases) {
    json_t *value = parse(c.json);
    EXPECT_EQ(apply_settings(c.tag, value), c.taken) << c.json;
    // Released before the checks below, which therefore read strings the copies own.
    json_decref(value);
  }
  // The last accepted values stayed through the refusals.
  EXPECT_EQ(cfg.admin_password, "pw");
  EXPECT_EQ(cfg.updates_enabled, 1);
  EXPECT_EQ(proxy_cfg.address, "proxy");
  EXPECT_EQ(proxy_cfg.port, 3128);
  EXPECT_EQ(proxy_cfg.password, "p");
  EXPECT_EQ(appl_cfg.ssh_password, "s");
  // Fatal on failure, because the next line dereferences the pointer.
  ASSERT_NE(console_scache_cfg, nullptr);
  EXPECT_EQ(console_scache_cfg->port, 3310);
  ASSERT_NE(sva_cfg, nullptr);
  EXPECT_EQ(sva_cfg->epsec_port, 48651);
  // TAG_COUNT is the number of subtrees, not one of them, and is refused before the value is
  // looked at.
  EXPECT_FALSE(apply_settings(TAG_COUNT, nullptr));
}

TEST(ConsoleSettings, StoreRequestsNameEveryMemberByItsFullPath) {
  json_t *value = parse(
      R"({"admin_password":"$6$salt$hash","updates_enabled":1,"system_upd_enabled":0})");
  ASSERT_TRUE(apply_syscon_settings(value));
  json_decref(value);
  EXPECT_EQ(dump(syscon_settings_values()),
            R"({"plugins.syscon.admin_password":"$6$salt$hash",)"
            R"("plugins.syscon.system_upd_enabled":0,"plugins.syscon.updates_enabled":1})");
  // repo_url is accepted by the reader but has no place in the copy, so it cannot appear in the
  // request.
  value = parse(R"({"ssh_enabled":0,"ssh_password":"","repo_url":"http://repo"})");
  ASSERT_TRUE(apply_appliance_settings(value));
  json_decref(value);
  EXPECT_EQ(dump(appliance_settings_values()),
            R"({"daemon.settings.appliance.ssh_enabled":0,)"
            R"("daemon.settings.appliance.ssh_password":""})")
      << "members the console does not know are not written";
  // One nested subtree comes back as five flat members.
  value = parse(
      R"({"use":0,"server":{"address":"p","port":8080,"credentials":{"username":"u","password":"w"}}})");
  ASSERT_TRUE(apply_proxy_settings(value));
  json_decref(value);
  EXPECT_EQ(dump(proxy_settings_values()),
            R"({"daemon.settings.proxy.server.address":"p",)"
            R"("daemon.settings.proxy.server.credentials.password":"w",)"
            R"("daemon.settings.proxy.server.credentials.username":"u",)"
            R"("daemon.settings.proxy.server.port":8080,"daemon.settings.proxy.use":0})");
  // Port 3311 and loglevel 2 differ from the values in the test above, so the output shows that an
  // older record was replaced.
  value = parse(
      R"({"enabled":1,"syslog_class":7,"cache_entries":10,"port":3311,"hmac_key":"k","loglevel":2})");
  ASSERT_TRUE(apply_scache_settings(value));
  json_decref(value);
  EXPECT_EQ(dump(scache_settings_values()),
            R"({"plugins.scache.cache_entries":10,"plugins.scache.enabled":1,)"
            R"("plugins.scache.hmac_key":"k","plugins.scache.loglevel":2,)"
            R"("plugins.scache.port":3311,"plugins.scache.syslog_class":7})");
}

TEST(ConsoleSettings, ModuleRows) {
  set_module_info(0, "Scanner", "1.0");
  // Null texts are stored as empty strings; the row 2 after it lies past the array and has to
  // leave both rows alone.
  set_module_info(1, nullptr, nullptr);
  set_module_info(2, "ignored", "x");
  EXPECT_EQ(mod_infos[0].name, "Scanner");
  EXPECT_EQ(mod_infos[0].version, "1.0");
  EXPECT_EQ(mod_infos[1].name, "");
}

}  // namespace
