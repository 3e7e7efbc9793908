/*
 * Checks the settings reader, writer and free function against JSON texts. Each text is parsed
 * into a tree that the test owns, and the reader turns that tree into a separate record or refuses
 * it with null. Accepted records are compared by field, and one is written back and compared as
 * text. Records are released with their own free function, apart from the tree.
 */
#include "scache/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

struct JsonRef {
  explicit JsonRef(const char *text) : value(json_loads(text, JSON_ALLOW_NUL, nullptr)) {}
  ~JsonRef() { json_decref(value); }
  json_t *value;
};

const char kGood[] =
    R"({"enabled":1,"syslog_class":3,"cache_entries":100000,"port":3310,)"
    R"("hmac_key":"k3y","loglevel":2,"extra":null})";

TEST(ScacheSettings, ReadsAllSixMembersAndWritesThemBack) {
  JsonRef in(kGood);
  scache_settings *s = scache_settings_from_json(in.value);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->enabled, 1);
  EXPECT_EQ(s->syslog_class, 3);
  EXPECT_EQ(s->cache_entries, 100000);
  EXPECT_EQ(s->port, 3310);
  EXPECT_STREQ(s->hmac_key, "k3y");
  EXPECT_EQ(s->loglevel, 2);

  json_t *out = scache_settings_to_json(s);
  ASSERT_NE(out, nullptr);
  // Sorted keys and compact form make the text independent of member order; the caller frees it.
  char *text = json_dumps(out, JSON_SORT_KEYS | JSON_COMPACT);
  EXPECT_STREQ(text,
               R"({"cache_entries":100000,"enabled":1,"hmac_key":"k3y","loglevel":2,)"
               R"("port":3310,"syslog_class":3})");
  free(text);
  json_decref(out);
  scache_settings_free(s);
}

TEST(ScacheSettings, RefusesMissingMistypedAndOutOfRangeMembers) {
  // 4294967296 is 2^32 and would become 0 if cut to 32 bits; -2147483649 is one below INT_MIN.
  const char *cases[] = {
      R"({"enabled":"yes","syslog_class":3,"cache_entries":1,"port":1,"hmac_key":"k","loglevel":2})",
      R"({"enabled":1,"syslog_class":3,"cache_entries":1.5,"port":1,"hmac_key":"k","loglevel":2})",
      R"({"enabled":1,"syslog_class":3,"cache_entries":1,"port":"1","hmac_key":"k","loglevel":2})",
      R"({"enabled":1,"syslog_class":3,"cache_entries":1,"port":1,"hmac_key":7,"loglevel":2})",
      R"({"enabled":1,"syslog_class":3,"cache_entries":1,"port":1,"hmac_key":"k"})",
      R"({"enabled":1,"syslog_class":3,"cache_entries":4294967296,"port":1,"hmac_key":"k","loglevel":2})",
      R"({"enabled":1,"syslog_class":3,"cache_entries":1,"port":-2147483649,"hmac_key":"k","loglevel":2})",
      R"({"enabled":1,"syslog_class":3,"cache_entries":1,"port":1,"hmac_key":"a\u0000b","loglevel":2})",
      R"([1,2,3])",
  };
  for (const char *text : cases) {
    JsonRef in(text);
    // Without this check a text that failed to parse would also give null below and pass for the
    // wrong reason.
    ASSERT_NE(in.value, nullptr) << text;
    EXPECT_EQ(scache_settings_from_json(in.value), nullptr) << text;
  }
  EXPECT_EQ(scache_settings_from_json(nullptr), nullptr);
}

TEST(ScacheSettings, TakesTheFlagAsABooleanOrAnyInteger) {
  // The low 32 bits of 4294967296 are all zero, so testing the flag after narrowing would turn it
  // off.
  const std::pair<const char *, int> cases[] = {
      {"true", 1}, {"false", 0}, {"0", 0}, {"1", 1}, {"4294967296", 1}, {"-1", 1}};
  for (const auto &[flag, enabled] : cases) {
    const std::string text = std::string(R"({"enabled":)") + flag +
                             R"(,"syslog_class":3,"cache_entries":1,"port":1,"hmac_key":"k","loglevel":2})";
    JsonRef in(text.c_str());
    scache_settings *s = scache_settings_from_json(in.value);
    ASSERT_NE(s, nullptr) << flag;
    EXPECT_EQ(s->enabled, enabled) << flag;
    scache_settings_free(s);
  }
}

TEST(ScacheSettings, KeepsOwnCopyOfTheKeyAndToleratesNull) {
  JsonRef in(kGood);
  scache_settings *s = scache_settings_from_json(in.value);
  ASSERT_NE(s, nullptr);
  // Replacing the member drops the tree's reference to the old string, so the record needs its own
  // copy.
  json_object_set_new(in.value, "hmac_key", json_string("other"));
  EXPECT_STREQ(s->hmac_key, "k3y");
  scache_settings_free(s);
  scache_settings_free(nullptr);
  EXPECT_EQ(scache_settings_to_json(nullptr), nullptr);
}

}  // namespace
