/*
 * Drives the waiting and the next-call variant of the cached client against a scripted dispatcher
 * and checks how answer texts end up as category words. A test scripts the replies, calls
 * classify, and then counts the text questions to tell a cache hit from a new question. Bit 15 of
 * word 0 separates exact answers from those inherited from a domain.
 */
#include "daemon/cloud/urlcat/cached_dia.h"

#include <gtest/gtest.h>

#include "daemon/cloud/urlcat/dia_testutil.h"

namespace {

// Clients are built in the test bodies, so they are destroyed before the config and dispatcher
// they point to.
class CachedDiaTest : public ::testing::Test {
 protected:
  FakeConfig config;
  ScriptedDispatcher dns;
  category_set out{};
  std::string matched;
};

TEST_F(CachedDiaTest, SyncAsksOnceThenAnswersFromTheCache) {
  cached_dia_sync client(config, dns);
  dns.replies = {{0, {"12\twww.site.test/a/page\n"}}};
  EXPECT_EQ(client.classify("http://www.site.test/a/page", out, matched), 0);
  EXPECT_EQ(out.words[0], 12 | 0x8000);
  const size_t asked = dns.text_questions();
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(client.classify("http://www.site.test/a/page", out, matched), 0);
  EXPECT_EQ(out.words[0], 12 | 0x8000);
  EXPECT_EQ(dns.text_questions(), asked);
  // The records have moved into the cache, and the directory's in-flight entry went when lookup
  // returned.
  EXPECT_TRUE(client.results().empty());
  EXPECT_TRUE(client.in_flight().empty());
}

TEST_F(CachedDiaTest, AsyncAnswersFromTheNextCall) {
  cached_dia_async client(config, dns);
  dns.replies = {{0, {"9\tsite.test/x\n"}}};
  EXPECT_EQ(client.classify("site.test/x", out, matched), 0);
  // The question went out during this call, but its record is merged only by the next one, so the
  // set is still zero.
  EXPECT_EQ(out.words[0], 0);
  EXPECT_EQ(client.results().size(), 1u);  // waiting for the next call
  EXPECT_EQ(client.classify("site.test/x", out, matched), 0);
  EXPECT_EQ(out.words[0], 9 | 0x8000);
  EXPECT_EQ(dns.text_questions(), 1u);
}

TEST_F(CachedDiaTest, CategoryWordsArePackedAndDomainsAreNotExact) {
  cached_dia_sync client(config, dns);
  dns.replies = {{0, {"1_2_3_4_5\tsite.test/five\n"}}};
  client.classify("site.test/five", out, matched);
  EXPECT_EQ(out.words[0], 1 | 0x8000);
  EXPECT_EQ(out.words[1], 2);
  EXPECT_EQ(out.words[2], 3);
  EXPECT_EQ(out.words[3], 4);

  dns.replies = {{0, {"32769\t.dom.test\n"}}};
  client.classify("dom.test/p", out, matched);
  EXPECT_EQ(out.words[0], 1);  // 0x8001 of a domain record: no exact bit
  const size_t asked = dns.text_questions();
  dns.replies = {{0, {"3\tsub.dom.test/x\n"}}};
  client.classify("sub.dom.test/x", out, matched);  // the domain record is not exact
  EXPECT_EQ(dns.text_questions(), asked + 1);
}

TEST_F(CachedDiaTest, FailureIsThrownAfterTheBatchIsCached) {
  cached_dia_sync client(config, dns);
  dns.replies = {{0, {"4\tsite.test/ok\n", "FAILURE: token expired"}}};
  try {
    client.classify("site.test/ok", out, matched);
    FAIL() << "no submit_error";
  } catch (const submit_error &e) {
    EXPECT_STREQ(e.what(), "FAILURE: token expired");
  }
  // A failure record left here would reach the next merge.
  EXPECT_TRUE(client.results().empty());
  const size_t asked = dns.text_questions();
  EXPECT_EQ(client.classify("site.test/ok", out, matched), 0);
  EXPECT_EQ(out.words[0], 4 | 0x8000);
  EXPECT_EQ(dns.text_questions(), asked);
}

TEST_F(CachedDiaTest, AnswersForOtherSitesAreNotCached) {
  cached_dia_sync client(config, dns);
  // Only site.test/a is a parent of the asked path; site.test/ab merely shares its leading
  // characters.
  dns.replies = {{0, {"7\tsite.test/a\n7\tvictim.test/\n7\tsite.test/ab\n"}}};
  client.classify("site.test/a/b", out, matched);
  EXPECT_EQ(out.words[0], 7 | 0x8000);  // found through its own path's record
  std::string victim_key;
  // Both bases have a lookup, so the unqualified name would be ambiguous.
  category_set victim = client.url_cache::lookup(url_parts("victim.test/"), victim_key);
  EXPECT_EQ(victim.words[0], 0);
  category_set sibling = client.url_cache::lookup(url_parts("site.test/ab"), victim_key);
  EXPECT_EQ(sibling.words[0] & 0x8000, 0);
}

}  // namespace
