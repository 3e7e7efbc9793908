/*
 * Drives the lookup client against a scripted dispatcher, a fake configuration and a clock that
 * moves only when a test sets it. A lookup goes through the refresh, which takes the key and asks
 * for the serial, then the text question, and ends in records that the tests read back along with
 * the questions asked. parse_reply is also fed directly, without any question. Each test gets a
 * new config and dispatcher, but the blocks inside one test share them, so scripts, serial and
 * recorded questions carry over from block to block.
 */
#include "daemon/cloud/urlcat/dia.h"

#include <gtest/gtest.h>

#include <new>

#include "platform/qor_time.h"

#include "daemon/cloud/urlcat/category_name.h"
#include "daemon/cloud/urlcat/dia_testutil.h"

namespace {

// Not reset by the fixture, so a test that depends on the time must set it first.
u64 fake_now = 1000;
u64 fake_clock() { return fake_now; }

class DiaTest : public ::testing::Test {
 protected:
  // dia_clock_ms is a global hook, hence the TearDown that puts the real clock back for whatever
  // runs next in the process.
  void SetUp() override { dia_clock_ms = fake_clock; }
  void TearDown() override { dia_clock_ms = qor_clock_ms; }
  FakeConfig config;
  ScriptedDispatcher dns;
};

// Capacity is rounded up to a multiple of 20 and does not shrink: 25 gives 40, 40 still fits, 41
// gives 60, and a resize to 3 changes only the length.
TEST(InlineBufferTest, GrowsInStepsOfTwenty) {
  inline_buffer b;
  EXPECT_EQ(b.capacity, 20u);
  ASSERT_TRUE(b.resize(25));
  EXPECT_EQ(b.capacity, 40u);
  ASSERT_TRUE(b.resize(40));
  EXPECT_EQ(b.capacity, 40u);
  ASSERT_TRUE(b.resize(41));
  EXPECT_EQ(b.capacity, 60u);
  ASSERT_TRUE(b.resize(3));
  EXPECT_EQ(b.capacity, 60u);
  EXPECT_EQ(b.length, 3u);
  u8 digest[10];
  inline_buffer empty;
  EXPECT_EQ(empty.key_digest(0, digest), -1);
}

TEST_F(DiaTest, FirstLookupRefreshesThenAsksTheTokenName) {
  dia client(config, dns);
  dns.replies.push_back({0, {"12_7\tsub.dom.tld/x\tnote\n"}});
  EXPECT_EQ(client.lookup("sub.dom.tld/x"), 0);
  // The serial question has to come first: the name of the text question is built from the token,
  // and the token needs the serial.
  ASSERT_EQ(dns.asked.size(), 2u);
  EXPECT_EQ(dns.asked[0], "a.z.cat.test 1 1");  // the serial question
  EXPECT_EQ(client.token().size(), 16u);
  EXPECT_EQ(dns.asked[1],
            category_query_name(client.token(), "cat.test", "sub.dom.tld/x") + " 16 1");
  ASSERT_EQ(client.results().size(), 1u);
  const category_result &r = client.results()[0];
  EXPECT_EQ(r.subject, "sub.dom.tld/x");
  EXPECT_EQ(r.detail, "note");
  EXPECT_EQ(r.categories[0], 12);
  EXPECT_EQ(r.categories[1], 7);
  EXPECT_TRUE(r.exact);
  EXPECT_TRUE(client.in_flight().empty());
  // Two questions went out, but only the text question counts here.
  EXPECT_EQ(client.queries_sent(), 1u);
}

TEST_F(DiaTest, LookupPaths) {
  {
    SCOPED_TRACE("no data: one exact record with category 0");
    dia client(config, dns);
    // With no reply scripted the dispatcher returns DIA_NO_DATA, which lookup turns into success
    // and a category 0 record.
    EXPECT_EQ(client.lookup("h/x"), 0);
    ASSERT_EQ(client.results().size(), 1u);
    EXPECT_EQ(client.results()[0].subject, "h/x");
    EXPECT_EQ(client.results()[0].categories[0], 0);
    EXPECT_TRUE(client.results()[0].exact);
  }
  {
    SCOPED_TRACE("another dispatcher code is returned; the directory is free again");
    dia client(config, dns);
    dns.replies = {{9, {}}};
    EXPECT_EQ(client.lookup("h/d/a"), 9);
    EXPECT_TRUE(client.in_flight().empty());
  }
  {
    SCOPED_TRACE("empty text, token changes on refresh, empty again: suspended");
    dia client(config, dns);
    dns.asked.clear();
    dns.replies = {{0, {"1\twarm/x\n"}}};
    dns.serial = 7;
    // The warm lookup leaves a token for serial 7. Moving the serial to 8 makes the refresh
    // produce another token, and that change is what earns the second text question.
    ASSERT_EQ(client.lookup("warm/x"), 0);  // token for serial 7
    dns.asked.clear();
    dns.replies = {{0, {""}}, {0, {""}}};
    dns.serial = 8;
    EXPECT_EQ(client.lookup("h/a"), DIA_SUSPENDED);
    EXPECT_EQ(dns.text_questions(), 2u);
    EXPECT_EQ(client.lookup("h/b"), DIA_SUSPENDED);  // no question while suspended
    EXPECT_EQ(dns.text_questions(), 2u);
  }
  {
    SCOPED_TRACE("empty text and nothing changes: one question, suspended");
    // The serial is still 8 from the block before, so the refresh yields the same token and the
    // question is not repeated.
    dia client(config, dns);
    dns.asked.clear();
    dns.replies = {{0, {""}}};
    EXPECT_EQ(client.lookup("h/a"), DIA_SUSPENDED);
    EXPECT_EQ(dns.text_questions(), 1u);
  }
  {
    SCOPED_TRACE("a directory under way is not asked twice");
    dia client(config, dns);
    dns.asked.clear();
    dns.replies = {{0, {"5\th/d/a\n"}}};
    int nested = -1;
    // The hook runs inside the outer query, when the directory h/d is already marked as under way.
    // nested starts at -1, so the 0 also shows that the hook ran.
    dns.during_text_query = [&] { nested = client.lookup("h/d/b"); };
    EXPECT_EQ(client.lookup("h/d/a"), 0);
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(dns.text_questions(), 1u);
  }
  {
    SCOPED_TRACE("an exception while asking is 5000");
    dia client(config, dns);
    dns.during_text_query = [] { throw std::bad_alloc(); };
    EXPECT_EQ(client.lookup("h/x"), DIA_NO_OUTPUT);
    EXPECT_TRUE(client.in_flight().empty());
  }
  {
    SCOPED_TRACE("a key that cannot be had fails the refresh");
    dia client(config, dns);
    config.fill_code = 44;
    EXPECT_EQ(client.lookup("h/x"), 44);
    config.fill_code = 0;
  }
}

TEST_F(DiaTest, SuspensionLastsOneHourOrUntilTheKeyChanges) {
  dia client(config, dns);
  dns.replies = {{0, {""}}};
  fake_now = 5000;
  ASSERT_EQ(client.lookup("h/a"), DIA_SUSPENDED);
  // Exactly 3600000 ms is still inside the suspension; one more millisecond ends it. The script is
  // empty here, so a question would have ended as no data and returned 0.
  fake_now = 5000 + 3600000;
  EXPECT_EQ(client.lookup("h/a"), DIA_SUSPENDED);
  fake_now = 5000 + 3600001;
  dns.replies = {{0, {"3\th/a\n"}}};
  EXPECT_EQ(client.lookup("h/a"), 0);

  // The clock stands still from here on, so only the new key can lift this second suspension.
  dns.replies = {{0, {""}}};
  ASSERT_EQ(client.lookup("h/b"), DIA_SUSPENDED);
  config.key = std::string(20, '\x22');
  dns.replies = {{0, {"3\th/b\n"}}};
  EXPECT_EQ(client.lookup("h/b"), 0);
}

// A successful answer without records leaves the caller's serial untouched, and the null chain is
// still released once.
TEST_F(DiaTest, SerialQuestionWithAnEmptyChainKeepsTheSerial) {
  struct EmptyChain : ScriptedDispatcher {
    int query(const char *name, int type, int, res_answer **answers) override {
      asked.push_back(name);
      *answers = nullptr;
      return type == 1 ? 0 : DIA_NO_DATA;
    }
  } empty;
  u32 serial = 42;
  EXPECT_EQ(fetch_serial("cat.test", empty, &serial), 0);
  EXPECT_EQ(serial, 42u);
  EXPECT_EQ(empty.released, 1);
  EXPECT_EQ(fetch_serial("cat.test", empty, nullptr), DIA_NO_OUTPUT);
}

// categories must list all five slots, with 0 for those the reply does not fill, because the whole
// vector is compared.
struct Expected {
  std::string subject, detail;
  std::vector<i32> categories;
  bool exact;
};

// A subject with a leading dot names a domain and gives a record that is not exact; a URL below
// that domain also gets a record of its own, placed first and without the detail. At most five
// numbers are read, so in 1_2_3_4_5_6 the 6 becomes the subject. Tab and line feed separate alike,
// so a line without a detail takes the next line's number as its detail.
TEST_F(DiaTest, ParseReplyTable) {
  const struct {
    const char *what;
    std::string url, text;
    std::vector<Expected> records;
  } cases[] = {
      {"one exact line", "sub.dom.tld/x", "12_7\tsub.dom.tld/x\tnote\n",
       {{"sub.dom.tld/x", "note", {12, 7, 0, 0, 0}, true}}},
      {"domain subject for a subdomain URL", "a.dom.tld/p", "12_7\t.dom.tld\tnote\n",
       {{"a.dom.tld/p", "", {12, 7, 0, 0, 0}, false}, {"dom.tld", "note", {12, 7, 0, 0, 0}, false}}},
      {"domain subject for the domain itself", "dom.tld/p", "12\t.dom.tld\tnote\n",
       {{"dom.tld", "note", {12, 0, 0, 0, 0}, false}}},
      {"domain subject for a look-alike", "xdom.tld/p", "12\t.dom.tld\tnote\n",
       {{"dom.tld", "note", {12, 0, 0, 0, 0}, false}}},
      {"five numbers at most", "h/a", "1_2_3_4_5_6\tx\n",
       {{"6", "x", {1, 2, 3, 4, 5}, true}}},
      {"two lines", "h/a", "5\th/a\tone\n6\th/b\ttwo\n",
       {{"h/a", "one", {5, 0, 0, 0, 0}, true}, {"h/b", "two", {6, 0, 0, 0, 0}, true}}},
      {"two lines without detail words", "h/a", "5\th/a\n6\th/b\n",
       {{"h/a", "6", {5, 0, 0, 0, 0}, true}}},
      {"a line feed as the separator", "h/a", "5\nh/b\tnote\n",
       {{"h/b", "note", {5, 0, 0, 0, 0}, true}}},
      {"not a number", "h/a", "garbage", {{"h/a", "", {0, 0, 0, 0, 0}, true}}},
      {"empty text", "h/a", "", {{"h/a", "", {0, 0, 0, 0, 0}, true}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Results add up within a client, so each row needs a new one.
    dia client(config, dns);
    client.parse_reply(c.url, c.text);
    ASSERT_EQ(client.results().size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      const category_result &got = client.results()[i];
      EXPECT_EQ(got.url, c.url);
      EXPECT_EQ(got.subject, c.records[i].subject);
      EXPECT_EQ(got.detail, c.records[i].detail);
      EXPECT_EQ(std::vector<i32>(got.categories, got.categories + 5), c.records[i].categories);
      EXPECT_EQ(got.exact, c.records[i].exact);
      EXPECT_EQ(got.status, 0u);
    }
  }
  dia client(config, dns);
  // Failure texts leave records too, one per reply, and both kinds raise the same counter.
  client.parse_reply("h/a", "FAILURE: bad token");
  client.parse_reply("h/a", "REFUSED: quota");
  ASSERT_EQ(client.results().size(), 2u);
  EXPECT_EQ(client.results()[0].status, 1u);
  EXPECT_EQ(client.results()[1].subject, "REFUSED: quota");
  EXPECT_EQ(client.failure_replies(), 2u);
}

TEST_F(DiaTest, EveryAnswerOfTheChainIsRead) {
  dia client(config, dns);
  dns.replies = {{0, {"4\th/a\n", ""}}};
  ASSERT_EQ(client.lookup("h/a"), 0);
  // The second answer adds its own category 0 record after the first, in chain order.
  ASSERT_EQ(client.results().size(), 2u);
  EXPECT_EQ(client.results()[1].subject, "h/a");
  EXPECT_EQ(client.results()[1].categories[0], 0);
  EXPECT_EQ(dns.released, 2);  // the serial's chain and the answer's
}

}  // namespace
