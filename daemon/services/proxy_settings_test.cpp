// Proxy nodes as the settings give them: when a proxy is in use, what the
// accessors answer, and what the update engine's and the version check's
// records get, a text too long for its field leaving the proxy unusable.
#include "daemon/services/proxy_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds proxy snapshots from JSON text and checks the accessors' answers and the fixed-size
// records filled from them. A Node owns one reference to its snapshot and drops it at scope end,
// while node() composes the JSON it is built from. The first test runs one snapshot through the
// accessors and both records. The second pairs an own proxy with a global one and checks which of
// them reaches the output.
struct Node {
  CEProxy *proxy;
  explicit Node(const std::string &json) {
    json_error_t error;
    json_t *value = json_loads(json.c_str(), 0, &error);
    proxy = new CEProxy(value);
    // The test's own JSON reference goes before an accessor runs, so the texts compared later must
    // live on through the snapshot alone.
    json_decref(value);
  }
  ~Node() { proxy->Unref(); }
};

// Use and port are pasted unquoted and so become JSON numbers; the other values are quoted but not
// escaped, so a quote or backslash in them would break the document.
std::string node(const std::string &use, const std::string &address, const std::string &port,
                 const std::string &user = "u", const std::string &password = "p") {
  return "{\"use\": " + use + ", \"server\": {\"address\": \"" + address + "\", \"port\": " + port +
         ", \"credentials\": {\"username\": \"" + user + "\", \"password\": \"" + password +
         "\"}}}";
}

TEST(ProxySettings, WhenAProxyIsInUse) {
  // The lengths fall between the two records' field sizes: a user of 100 fits the 256 bytes of
  // ProxyOptions but not the 64 of ProxyInfo, and an address of 80 the other way round.
  const std::string long_user(100, 'u'), long_address(80, 'a');
  struct Row {
    const char *name;
    std::string json;
    bool use;
    // Also true for a proxy not in use, since the empty record counts as a successful fill.
    bool options_fit;  // ProxyOptions holds it
    bool info_fits;    // ProxyInfo holds it
  };
  const Row rows[] = {
      {"in use", node("1", "10.0.0.1", "3128"), true, true, true},
      {"port 0", node("1", "10.0.0.1", "0"), false, true, true},
      {"port past 16 bits", node("1", "10.0.0.1", "65536"), false, true, true},
      {"no address", node("1", "", "3128"), false, true, true},
      {"use 2 in the global node", node("2", "10.0.0.1", "3128"), false, true, true},
      {"use 0", node("0", "10.0.0.1", "3128"), false, true, true},
      {"keys missing", "{\"use\": 1}", false, true, true},
      {"not an object", "[1]", false, true, true},
      {"user of 100", node("1", "10.0.0.1", "3128", long_user), true, true, false},
      {"address of 80", node("1", long_address, "3128"), true, false, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Node n(row.json);
    EXPECT_EQ(proxy_settings_use(n.proxy), row.use);
    EXPECT_EQ(proxy_settings_port(n.proxy), row.use ? 3128 : 0);
    if (!row.use) {
      EXPECT_STREQ(proxy_settings_address(n.proxy), "");
      EXPECT_STREQ(proxy_settings_username(n.proxy), "");
      EXPECT_STREQ(proxy_settings_password(n.proxy), "");
    }
    ProxyOptions options;
    // A field the fill leaves unwritten would keep the 0x5A bytes and fail the checks for 0 or
    // empty text.
    memset(&options, 0x5A, sizeof options);
    EXPECT_EQ(proxy_options_fill(n.proxy, &options), row.options_fit);
    const bool filled = row.use && row.options_fit;
    EXPECT_EQ(options.port, filled ? 3128u : 0u);
    EXPECT_STREQ(options.address, filled ? proxy_settings_address(n.proxy) : "");
    EXPECT_STREQ(options.username, filled ? proxy_settings_username(n.proxy) : "");
    EXPECT_STREQ(options.password, filled ? "p" : "");
    ProxyInfo info;
    memset(&info, 0x5A, sizeof info);
    proxy_info_fill_from(n.proxy, &info);
    const bool usable = row.use && row.info_fits;
    EXPECT_EQ(info.use, usable ? 1u : 0u);
    EXPECT_EQ(info.port, usable ? 3128u : 0u);
    EXPECT_STREQ(info.address, usable ? proxy_settings_address(n.proxy) : "");
    EXPECT_STREQ(info.username, usable ? proxy_settings_username(n.proxy) : "");
  }
  // Without an output there is nothing to write, and that too counts as success.
  EXPECT_TRUE(proxy_options_fill(nullptr, nullptr));
}

TEST(ProxySettings, AChoiceOfTheUpdateSettingsResolves) {
  // The user "gu" differs from every own user below, so the result shows which proxy was taken.
  Node global(node("1", "10.0.0.1", "3128", "gu", "gp"));
  Node unused_global(node("0", "10.0.0.1", "3128"));
  struct Row {
    const char *name;
    std::string own;
    const CEProxy *global;
    const char *address;
    u32 port;
    const char *user;
  };
  const Row rows[] = {
      {"own", node("1", "10.0.0.2", "8080", "ou"), global.proxy, "10.0.0.2", 8080, "ou"},
      {"the global one", node("2", "", "0"), global.proxy, "10.0.0.1", 3128, "gu"},
      {"the global one not in use", node("2", "", "0"), unused_global.proxy, "", 0, ""},
      {"no global one", node("2", "", "0"), nullptr, "", 0, ""},
      {"none", node("0", "10.0.0.2", "8080"), global.proxy, "", 0, ""},
      {"own without address", node("1", "", "8080"), global.proxy, "", 0, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Node own(row.own);
    ProxyOptions out;
    // True even for the empty record: false is kept for a text that does not fit, and none here is
    // too long.
    EXPECT_TRUE(proxy_options_select(own.proxy, row.global, &out));
    EXPECT_STREQ(out.address, row.address);
    EXPECT_EQ(out.port, row.port);
    EXPECT_STREQ(out.username, row.user);
  }
}

}  // namespace
