// The method check and the secret masking of unprivileged RPC clients.
#include "daemon/rpc/rpc_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Runs the method check, the name check and the masking over tables of inputs and expected
// results. The cases pin the cautious side: unknown methods, batches and unparsable text are not
// read-only, and secrecy spreads into the arrays and objects below a secret member. The tests
// share no state, so they can run in any order.
TEST(RpcAccess, OnlyReadingMethodsAreReadOnly) {
  struct Case {
    const char *text;
    bool read_only;
  } cases[] = {
      {R"({"method":"_CE.rpc_api.screen_values_get","params":{},"id":1})", true},
      {R"({"method":"_CE.rpc_api.screen_default_get","id":1})", true},
      {R"({"method":"_CE.rpc_api.value_flags_get","id":1})", true},
      {R"({"method":"_CE.rpc_api.enum_table_get","id":1})", true},
      {R"({"method":"_CE.rpc_api.screen_values_set","id":1})", false},
      {R"({"method":"_CE.rpc_api.screen_values_set_todefault","id":1})", false},
      {R"({"method":"_CE.rpc_api.storage_flush","id":1})", false},
      {R"({"method":"_CE.rpc_api.something_new","id":1})", false},
      {R"([{"method":"_CE.rpc_api.screen_values_get"},{"method":"_CE.rpc_api.screen_values_set"}])",
       false},
      {R"({"method":7})", false},
      {"not json", false},
      {"", false},
      {nullptr, false},
  };
  // A null text is printed as "(null)", since a null char pointer must not go to the stream.
  for (const Case &c : cases)
    EXPECT_EQ(rpc_request_is_read_only(c.text), c.read_only) << (c.text ? c.text : "(null)");
}

// The false cases mark the edges of the rule: "monkey" lacks the underscore before key,
// "certificate_type" has the word at the front, and of "plugins.scache" only "scache" is judged.
TEST(RpcAccess, SecretMemberNames) {
  struct Case {
    const char *name;
    bool secret;
  } cases[] = {
      {"hmac_key", true},
      {"plugins.scache.hmac_key", true},
      {"ProxyPassword", true},
      {"password", true},
      {"sLocalUserPassword", true},
      {"SharedSecret", true},
      {"ssl_key", true},
      {"key", true},
      {"TodoIdentityCertificate", true},
      {"stCertificates", true},
      {"port", false},
      {"certificate_type", false},
      {"m_chClientCertHash", false},
      {"keyboard_layout", false},
      {"monkey", false},
      {"plugins.scache", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(settings_member_is_secret(c.name), c.secret) << (c.name ? c.name : "(null)");
}

// The comparison is on exact text, so the expected strings are compact and keep the members in
// their order. The true of show_password stays because only strings are replaced, while "name" is
// masked for lying below stCertificates.
TEST(RpcAccess, MasksSecretStringsAndKeepsTheRest) {
  struct Case {
    const char *answer;
    const char *masked;
  } cases[] = {
      {R"({"id":1,"result":{"plugins.scache":{"enabled":true,"port":3000,"hmac_key":"k3y"}}})",
       R"({"id":1,"result":{"plugins.scache":{"enabled":true,"port":3000,"hmac_key":"********"}}})"},
      {R"({"result":{"plugins.scache.hmac_key":"k3y"}})",
       R"({"result":{"plugins.scache.hmac_key":"********"}})"},
      {R"({"result":{"proxy":{"ProxyPassword":"p","show_password":true,"users":[{"password":"a"}]}}})",
       R"({"result":{"proxy":{"ProxyPassword":"********","show_password":true,"users":[{"password":"********"}]}}})"},
      {R"({"result":{"stCertificates":["pem1",{"name":"n"}],"password_array":["x","y"]}})",
       R"({"result":{"stCertificates":["********",{"name":"********"}],"password_array":["********","********"]}})"},
      {R"({"error":"no such path"})", R"({"error":"no such path"})"},
      {R"("plain")", R"("plain")"},
  };
  for (const Case &c : cases) {
    char *masked = settings_mask_secrets(c.answer);
    // A null result ends the test here instead of going on to the comparison.
    ASSERT_NE(masked, nullptr) << c.answer;
    EXPECT_STREQ(masked, c.masked);
    free(masked);
  }
  // Text that does not parse gives null rather than an unmasked copy.
  EXPECT_EQ(settings_mask_secrets("{broken"), nullptr);
  EXPECT_EQ(settings_mask_secrets(nullptr), nullptr);
}

}  // namespace
