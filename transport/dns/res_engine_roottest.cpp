// The query engine, pipelined queries and the process-wide handle against a
// scripted DNS server on 127.0.9.N:53, inside a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "transport/dns/res_handle.h"
#include "transport/dns/res_net_testutil.h"

namespace {

using resolver_testing::ChildProcess;
using resolver_testing::TempDir;

// The scripted server of the source tree, started with one script.
class FakeDns {
 public:
  // Both rules and servers are raw JSON fragments pasted between the brackets, so the caller
  // supplies the quotes and the commas. The script must be complete on disk and the log must exist
  // before the child starts, since both paths are passed on its command line.
  FakeDns(const TempDir &dir, const std::string &rules, const std::string &servers) {
    script_ = dir.path + "/script.json";
    log_ = dir.path + "/queries.log";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before the child process can open it.
    std::ofstream(script_) << "{\"servers\": [" << servers << "], \"rules\": [" << rules << "]}";
    // Leaves an empty log behind, so Queries returns an empty list rather than old lines when
    // nothing has been asked.
    std::ofstream(log_, std::ios::trunc).close();
    child_.Start({"/usr/bin/python3", RES_FAKE_DNS_SERVER, script_, log_}, "ready");
  }
  // The queries received so far, as "server proto name type" lines.
  std::vector<std::string> Queries() const {
    // Reads the log from the start on each call, so a later call returns the earlier lines again
    // plus whatever was added since.
    std::ifstream in(log_);
    std::vector<std::string> out;
    std::string server, proto, name;
    int id, type, rd;
    // A log line has six columns separated by blanks, and the loop ends at the first one that does
    // not parse. The id and rd columns are read to keep the columns aligned but left out of the
    // result, so expectations do not depend on a query's id.
    while (in >> server >> proto >> id >> name >> type >> rd)
      out.push_back(server + " " + proto + " " + name + " " + std::to_string(type));
    return out;
  }

 private:
  // Members are destroyed in reverse order, so child_ goes before the paths. In the tests the
  // TempDir is likewise declared before the FakeDns and outlives it.
  std::string script_, log_;
  ChildProcess child_;
};

// A JSON list for the script, unlike the plain comma-separated text that make_resolver takes. The
// server gets all four addresses, while each resolver is configured with fewer. In the scenario
// table .3 and .4 are reached through referrals alone.
const char *kAllServers = "\"127.0.9.1\", \"127.0.9.2\", \"127.0.9.3\", \"127.0.9.4\"";

// Builds a resolver from comma-separated server text; an empty string gives one without servers.
// The default time-out of one second keeps the silent-server cases short. The caller ends with
// res_free.
res_base *make_resolver(const std::string &servers, u32 continue_on_refusal = 0,
                        u32 timeout_seconds = 1) {
  res_config config;
  res_config_init(&config);
  config.timeout = timeout_seconds;
  config.continue_on_refusal = continue_on_refusal;
  // The config gets its own heap copy, so clearing it does not touch the caller's string.
  config.server_text = strdup(servers.c_str());
  res_base *r = res_create(&config, nullptr, 0);
  // The tests go on using the resolver after this, so it must not depend on the config once
  // res_create has returned.
  res_config_clear(&config);
  return r;
}

// The answers of a reply as text, in list order.
std::vector<std::string> answers_of(res_base *r, res_result rc) {
  // A result code has no reply behind it and gives an empty list. The reply's reference is not
  // released here; that stays with the caller.
  std::vector<std::string> out;
  res_reply *reply = res_result_reply(rc);
  if (!reply) return out;
  for (res_rr *e = res_reply_first(r, reply); e; e = res_reply_next(r, e)) {
    // Text beyond 1023 characters would be cut off. The longest records in these tests have 600.
    char text[1024];
    switch (e->tag) {
      case 1: {
        // The address is a number with the first octet on top: 0x01020304 prints as 1.2.3.4.
        const u32 a = static_cast<res_rr_a *>(e)->answer.data.a;
        snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                 a & 255);
        break;
      }
      case 16:
        snprintf(text, sizeof text, "%s", static_cast<res_rr_txt *>(e)->answer.data.txt.text);
        break;
      case 15:
        snprintf(text, sizeof text, "%u %s", static_cast<res_rr_mx *>(e)->answer.data.mx.preference,
                 static_cast<res_rr_mx *>(e)->answer.data.mx.exchange);
        break;
      case 12:
        snprintf(text, sizeof text, "%s", static_cast<res_rr_ptr *>(e)->answer.data.ptr);
        break;
      case 28: {
        // The sixteen bytes are stored last one first, so fd00::1 has 0xfd in b[15] and 0x01 in
        // b[0] and prints as "aaaa fd..01". The bytes between them are not part of the text.
        const u8 *b = static_cast<res_rr_aaaa *>(e)->answer.data.aaaa;
        snprintf(text, sizeof text, "aaaa %02x..%02x", b[15], b[0]);
        break;
      }
      default:
        // A record of an unexpected type still yields an entry, so the comparison fails instead of
        // passing over it.
        snprintf(text, sizeof text, "type %u", e->tag);
    }
    out.emplace_back(text);
  }
  return out;
}

// Must stay above kCases, whose initialiser reads it: objects in one source file are initialised
// in the order they are defined.
const std::string kLong600(600, 'x');

// One row of the scenario table: how to set up the resolver and the scripted server, the question
// to ask, and what must come back. The value 1 can stand for "a reply" in code because result
// codes run from -100 to 0. The answers are compared only when code is 1, the queries in each
// case.
struct Case {
  const char *what;
  const char *servers;
  u32 continue_on_refusal;
  unsigned flags;
  const char *name;
  u16 type;
  std::string rules;
  res_result code;                   // expected code; 1 for a reply
  std::vector<std::string> answers;  // of the reply
  std::vector<std::string> queries;  // as the server saw them
};

// Codes here are the public ones. RCODE 1 is FORMERR, -4 internally and -6 to callers; RCODE 4
// goes from -7 to -9 and RCODE 5 from -8 to -10. RCODE 3 ends as 0, no data. The query list
// matters as much as the code: it shows whether the engine stopped, moved on to the next server,
// switched to TCP or followed a referral.
const Case kCases[] = {
    {"failover after a silent server", "127.0.9.1,127.0.9.2", 0, 0, "x.test", 1,
     R"({"server": "127.0.9.1", "name": "x.test", "silent": true},
        {"server": "127.0.9.2", "name": "x.test", "answers": [["A", "1.2.3.4"], ["A", "5.6.7.8"]]})",
     1, {"1.2.3.4", "5.6.7.8"}, {"127.0.9.1 udp x.test 1", "127.0.9.2 udp x.test 1"}},
    {"every server silent", "127.0.9.1,127.0.9.2", 0, 0, "x.test", 1,
     R"({"name": "x.test", "silent": true})", -3, {},
     {"127.0.9.1 udp x.test 1", "127.0.9.2 udp x.test 1"}},
    {"SERVFAIL moves on", "127.0.9.1,127.0.9.2", 0, 0, "x.test", 1,
     R"({"server": "127.0.9.1", "name": "x.test", "rcode": 2},
        {"server": "127.0.9.2", "name": "x.test", "answers": [["A", "9.9.9.9"]]})",
     1, {"9.9.9.9"}, {"127.0.9.1 udp x.test 1", "127.0.9.2 udp x.test 1"}},
    {"FORMERR stops", "127.0.9.1,127.0.9.2", 0, 0, "x.test", 1,
     R"({"name": "x.test", "rcode": 1})", -6, {}, {"127.0.9.1 udp x.test 1"}},
    {"NOTIMP stops", "127.0.9.1,127.0.9.2", 0, 0, "x.test", 1,
     R"({"name": "x.test", "rcode": 4})", -9, {}, {"127.0.9.1 udp x.test 1"}},
    {"REFUSED stops", "127.0.9.1,127.0.9.2", 0, 0, "x.test", 1,
     R"({"name": "x.test", "rcode": 5})", -10, {}, {"127.0.9.1 udp x.test 1"}},
    {"REFUSED moves on when asked to", "127.0.9.1,127.0.9.2", 1, 0, "x.test", 1,
     R"({"server": "127.0.9.1", "name": "x.test", "rcode": 5},
        {"server": "127.0.9.2", "name": "x.test", "answers": [["A", "9.9.9.9"]]})",
     1, {"9.9.9.9"}, {"127.0.9.1 udp x.test 1", "127.0.9.2 udp x.test 1"}},
    {"authoritative NXDOMAIN: no data, no walk", "127.0.9.1", 0, 0, "x.test", 1,
     R"({"name": "x.test", "rcode": 3})", 0, {}, {"127.0.9.1 udp x.test 1"}},
    {"truncated: the same server over TCP, 600 bytes", "127.0.9.1", 0, 0, "x.test", 16,
     R"({"name": "x.test", "tc": true, "answers": [["TXT", ")" + kLong600 + R"("]]})", 1,
     {kLong600}, {"127.0.9.1 udp x.test 16", "127.0.9.1 tcp x.test 16"}},
    {"a stale id is skipped", "127.0.9.1", 0, 0, "x.test", 1,
     R"({"name": "x.test", "stale_first": true, "answers": [["A", "1.1.1.1"]]})", 1,
     {"1.1.1.1"}, {"127.0.9.1 udp x.test 1"}},
    {"referral with glue", "127.0.9.1", 0, 0, "www.zone.test", 1,
     R"({"server": "127.0.9.1", "name": "www.zone.test", "aa": false,
         "authority": [["NS", "zone.test", "ns.zone.test"]],
         "additional": [["A", "ns.zone.test", "127.0.9.3"]]},
        {"server": "127.0.9.3", "name": "www.zone.test", "answers": [["A", "3.3.3.3"]]})",
     1, {"3.3.3.3"}, {"127.0.9.1 udp www.zone.test 1", "127.0.9.3 udp www.zone.test 1"}},
    {"referral without glue: the target is looked up first", "127.0.9.1", 0, 0, "www.zone.test",
     1,
     R"({"server": "127.0.9.1", "name": "www.zone.test", "aa": false,
         "authority": [["NS", "zone.test", "ns.other.test"]]},
        {"server": "127.0.9.1", "name": "ns.other.test", "answers": [["A", "127.0.9.4"]]},
        {"server": "127.0.9.4", "name": "www.zone.test", "answers": [["A", "4.4.4.4"]]})",
     1, {"4.4.4.4"},
     {"127.0.9.1 udp www.zone.test 1", "127.0.9.1 udp ns.other.test 1",
      "127.0.9.4 udp www.zone.test 1"}},
    {"a repeated name server is asked once", "127.0.9.1", 0, 0, "www.zone.test", 1,
     R"({"server": "127.0.9.1", "name": "www.zone.test", "aa": false,
         "authority": [["NS", "zone.test", "ns.zone.test"], ["NS", "zone.test", "NS.zone.test"]],
         "additional": [["A", "ns.zone.test", "127.0.9.3"], ["A", "NS.zone.test", "127.0.9.3"]]},
        {"server": "127.0.9.3", "name": "www.zone.test", "aa": false})",
     0, {}, {"127.0.9.1 udp www.zone.test 1", "127.0.9.3 udp www.zone.test 1"}},
    {"a referral for a zone outside the question is not followed", "127.0.9.1", 0, 0,
     "www.zone.test", 1,
     R"({"server": "127.0.9.1", "name": "www.zone.test", "aa": false,
         "authority": [["NS", "elsewhere.test", "ns.elsewhere.test"]],
         "additional": [["A", "ns.elsewhere.test", "127.0.9.3"]]})",
     0, {}, {"127.0.9.1 udp www.zone.test 1"}},
    {"glue outside the delegated zone is not believed", "127.0.9.1", 0, 0, "www.zone.test", 1,
     R"({"server": "127.0.9.1", "name": "www.zone.test", "aa": false,
         "authority": [["NS", "zone.test", "ns.other.test"]],
         "additional": [["A", "ns.other.test", "127.0.9.3"]]},
        {"server": "127.0.9.1", "name": "ns.other.test", "answers": [["A", "127.0.9.4"]]},
        {"server": "127.0.9.4", "name": "www.zone.test", "answers": [["A", "4.4.4.4"]]})",
     1, {"4.4.4.4"},
     {"127.0.9.1 udp www.zone.test 1", "127.0.9.1 udp ns.other.test 1",
      "127.0.9.4 udp www.zone.test 1"}},
    {"every server silent, then no referral to walk: the time-out stands", "127.0.9.1", 0, 0,
     "x.test", 1, R"({"name": "x.test", "silent": true})", -3, {}, {"127.0.9.1 udp x.test 1"}},
    {"no servers", "", 0, 0, "x.test", 1, R"({"name": "x.test"})", 0, {}, {}},
    {"SOA with the cache in use fails at once", "127.0.9.1", 0, 0, "x.test", 6,
     R"({"name": "x.test"})", -1, {}, {}},
    {"SOA with the cache bypassed is asked", "127.0.9.1", 0, RES_FLAG_BYPASS_CACHE, "x.test", 6,
     R"({"name": "x.test", "rcode": 3})", 0, {}, {"127.0.9.1 udp x.test 6"}},
    {"no recursion clears RD; MX answers", "127.0.9.1", 0, RES_FLAG_NO_RECURSION, "x.test", 15,
     R"({"name": "x.test", "answers": [["MX", 10, "mx.x.test"]]})", 1, {"10 mx.x.test"},
     {"127.0.9.1 udp x.test 15"}},
};

TEST(ResolverEngineTest, ScenarioTable) {
  // Each row gets its own directory, server process and resolver, so neither cached replies nor
  // logged queries carry over to the next one.
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeDns dns(dir, c.rules, kAllServers);
    res_base *r = make_resolver(c.servers, c.continue_on_refusal);
    ASSERT_NE(r, nullptr);
    const res_result rc = res_query_flgs_com(r, c.type, 1, c.name, c.flags, nullptr);
    if (c.code == 1) {
      // A fatal assertion leaves the whole test, so the remaining rows are not run after it. It
      // has to be fatal because the value is used as a pointer below.
      ASSERT_FALSE(res_result_is_code(rc)) << rc;
      EXPECT_EQ(answers_of(r, rc), c.answers);
      res_reply_release(res_result_reply(rc));
    } else {
      EXPECT_EQ(rc, c.code);
    }
    // The whole log is compared, in order, so an extra retry or a question to the wrong server
    // fails the row even when the result is right.
    EXPECT_EQ(dns.Queries(), c.queries);
    res_free(r);
  }
}

TEST(ResolverEngineTest, CacheHitsSendNothingAndShareTheReply) {
  TempDir dir;
  FakeDns dns(dir, R"({"name": "x.test", "answers": [["A", "1.2.3.4"], ["A", "5.6.7.8"]]},
                      {"name": "gone.test", "rcode": 3})",
              kAllServers);
  res_base *r = make_resolver("127.0.9.1");
  const res_result first = res_query_com(r, 1, 1, "x.test", nullptr);
  // The upper-case spelling must find the entry stored for x.test, since names are matched without
  // regard to case.
  const res_result second = res_query_com(r, 1, 1, "X.TEST", nullptr);
  ASSERT_FALSE(res_result_is_code(first));
  EXPECT_EQ(first, second);
  res_reply *reply = res_result_reply(first);
  // The answers are linked in order through their views.
  ASSERT_EQ(reply->a.count, 2);
  // The next link of a view points at the view inside the following record, not at the record
  // itself.
  EXPECT_EQ(reply->a.first->answer.next, &reply->a.first->next->answer);
  EXPECT_EQ(reply->a.first->next->answer.next, nullptr);
  EXPECT_EQ(reply->a.first->answer.reply, reply);
  // Two lookups returned the same pointer, and each took a reference of its own, so it is given
  // back twice.
  res_reply_release(reply);
  res_reply_release(reply);

  // A negative entry noted for a name answers 0 from the cache.
  res_cache_note_negative(r, "gone.test", 1, 1, 1, 1);
  // The script would also lead to 0 for this name through its NXDOMAIN rule. Only the log check
  // that follows shows that the cache gave the answer.
  EXPECT_EQ(res_query_com(r, 1, 1, "gone.test", nullptr), 0);
  // Three lookups so far and one query: the second x.test and gone.test never reached the server.
  EXPECT_EQ(dns.Queries(), std::vector<std::string>{"127.0.9.1 udp x.test 1"});

  // Bypassing the cache asks again, and the caller's release frees that reply.
  const res_result fresh = res_query_flgs_com(r, 1, 1, "x.test", RES_FLAG_BYPASS_CACHE, nullptr);
  ASSERT_FALSE(res_result_is_code(fresh));
  // The caller's references to the first reply are gone by now, so only its address is compared
  // and nothing is read through it.
  EXPECT_NE(fresh, first);
  res_reply_release(res_result_reply(fresh));
  EXPECT_EQ(dns.Queries().size(), 2u);
  res_free(r);
}

TEST(ResolverEngineTest, WrappersMapTimeOutsAndSends) {
  TempDir dir;
  FakeDns dns(dir, R"({"name": "x.test", "silent": true})", kAllServers);
  res_base *r = make_resolver("127.0.9.1");
  EXPECT_EQ(res_query_com(r, 1, 1, "x.test", nullptr), -3);
  // Has to be read before the next call, because the detail belongs to the last exchange.
  EXPECT_EQ(res_last_error_detail(r), 6u);
  // The same silence that res_query_com reports as -3 comes back from this wrapper as -11.
  EXPECT_EQ(res_call_query(r, 1, 1, "x.test", nullptr), -11);
  // Zero says that the query left, not that it was answered; the script has no rule for y.test.
  EXPECT_EQ(res_call_send(r, 1, 1, "y.test", nullptr), 0);
  // Two dots in a row make an empty label inside the name, which DNS does not allow.
  EXPECT_EQ(res_call_send(r, 1, 1, "bad..name", nullptr), -1);
  res_free(r);

  // The namespace has no route to this server: the send fails.
  res_base *unreachable = make_resolver("10.9.9.9");
  EXPECT_EQ(res_call_send(unreachable, 1, 1, "x.test", nullptr), -1);
  res_free(unreachable);
}

// The delays make the replies arrive out of order: c and d at once, b twice after about 100 ms, a
// after about 300 ms, and e not at all. Each result must still land in the slot of its own
// question.
TEST(ResolverPipelineTest, BatchAnsweredOutOfOrderWithDuplicatesAndCodes) {
  TempDir dir;
  FakeDns dns(dir, R"({"name": "a.test", "delay_ms": 300, "answers": [["A", "1.0.0.1"]]},
                      {"name": "b.test", "delay_ms": 100, "duplicate": true,
                       "answers": [["A", "1.0.0.2"]]},
                      {"name": "c.test", "rcode": 3},
                      {"name": "d.test", "rcode": 5},
                      {"name": "e.test", "silent": true})",
              kAllServers);
  res_base *r = make_resolver("127.0.9.1");
  res_pstate state;
  res_pquery queries[5];
  const char *names[] = {"a.test", "b.test", "c.test", "d.test", "e.test"};
  ASSERT_EQ(res_call_precv(r, &state, queries, 5, nullptr), -1);  // state not initialised
  res_pstate_init(r, &state);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(res_pquery_init(r, &queries[i], 1, 1, names[i]), 0);
  // An initialised state is not enough: receiving is refused until a batch has been sent.
  EXPECT_EQ(res_call_precv(r, &state, queries, 5, nullptr), -1);
  EXPECT_EQ(res_call_psend(r, &state, queries, 5, nullptr), 5);
  // A state carries one batch, so sending again on it is refused.
  EXPECT_EQ(res_call_psend(r, &state, queries, 5, nullptr), -1);
  // The count is of questions settled, not of datagrams: a, b, c and d make 4. The second copy of
  // b's reply adds nothing, and the NXDOMAIN and REFUSED replies count too.
  EXPECT_EQ(res_call_precv(r, &state, queries, 5, nullptr), 4);
  EXPECT_EQ(state.state, RES_PSTATE_TIMED_OUT);  // e.test never answered

  // For a positive reply status is the number of answers, here one.
  EXPECT_EQ(queries[0].status, 1);
  ASSERT_NE(res_pquery_first(r, &queries[0], 0), nullptr);
  EXPECT_EQ(static_cast<res_rr_a *>(res_pquery_first(r, &queries[0], 0))->address, 0x01000001u);
  EXPECT_EQ(static_cast<res_rr_a *>(res_pquery_first(r, &queries[1], 0))->address, 0x01000002u);
  EXPECT_EQ(queries[2].status, 0);
  EXPECT_EQ(queries[2].result, 0);
  // For a failure status holds the internal code and result the public one: REFUSED is -8 and -10,
  // and the unanswered e.test is -11 and -12.
  EXPECT_EQ(queries[3].status, -8);
  EXPECT_EQ(queries[3].result, -10);
  EXPECT_EQ(queries[4].status, -11);
  EXPECT_EQ(queries[4].result, -12);
  EXPECT_EQ(res_pquery_first(r, &queries[4], 0), nullptr);
  res_pquery_release(r, 0, queries, 5);
  // Releasing also resets result, so the slot no longer refers to the reply it gave back.
  EXPECT_EQ(queries[0].result, 0);
  res_free(r);

  // With no server reachable the state stays fresh.
  res_base *none = make_resolver("");
  // The state was left timed out by the first batch and must be initialised again, now for the
  // other resolver.
  res_pstate_init(none, &state);
  EXPECT_EQ(res_call_psend(none, &state, queries, 1, nullptr), -9);
  EXPECT_EQ(state.state, RES_PSTATE_FRESH);
  res_free(none);
}

// More questions than the server's socket and ours hold at once: sent in a
// window, every one is answered. The batch's time-out is only a safety net
// (the receive ends with the last answer): a loaded machine's scripted
// server may take seconds for a thousand answers.
TEST(ResolverPipelineTest, BatchLargerThanTheSocketBuffersIsAnsweredWhole) {
  constexpr u32 kBatch = 1000;
  std::string rules;
  for (u32 i = 0; i < kBatch; ++i) {
    rules += std::string(i ? "," : "") + R"({"name": "q)" + std::to_string(i) +
             R"(.test", "answers": [["A", "10.0.0.)" + std::to_string(i % 250 + 1) + R"("]]})";
  }
  TempDir dir;
  FakeDns dns(dir, rules, kAllServers);
  res_base *r = make_resolver("127.0.9.1", 0, 120);
  res_pstate state;
  res_pstate_init(r, &state);
  std::vector<res_pquery> queries(kBatch);
  for (u32 i = 0; i < kBatch; ++i) {
    const std::string name = "q" + std::to_string(i) + ".test";
    ASSERT_EQ(res_pquery_init(r, &queries[i], 1, 1, name.c_str()), 0);
  }
  EXPECT_EQ(res_call_psend(r, &state, queries.data(), kBatch, nullptr), static_cast<int>(kBatch));
  EXPECT_EQ(res_call_precv(r, &state, queries.data(), kBatch, nullptr), static_cast<int>(kBatch));
  EXPECT_EQ(state.state, RES_PSTATE_DONE);
  for (u32 i = 0; i < kBatch; ++i) {
    // Fatal, because the line after it reads through the first answer without checking for null.
    ASSERT_EQ(queries[i].status, 1) << i;
    // 0x0A000000 is 10.0.0.0. For i = 999 the sum is 0x0A0000FA, that is 10.0.0.250.
    EXPECT_EQ(static_cast<res_rr_a *>(res_pquery_first(r, &queries[i], 0))->address,
              0x0A000000u + i % 250 + 1)
        << i;
  }
  // One query per question: nothing was lost and sent again.
  EXPECT_EQ(dns.Queries().size(), kBatch);
  res_pquery_release(r, 0, queries.data(), kBatch);
  res_free(r);
}

// A socket-address list with one IPv4 server.
std::vector<u8> server_list(const u8 (&address)[4]) {
  // Twenty zeroed bytes: the count at 0, the entry's length at 4, then the socket address from 6
  // with its family, port and IPv4 address at 10. The port stays zero. The integers are copied in
  // host byte order, the address in network order.
  std::vector<u8> list(4 + 16, 0);
  const u32 count = 1;
  const u16 length = 12, family = 2;
  memcpy(list.data(), &count, 4);
  memcpy(list.data() + 4, &length, 2);
  memcpy(list.data() + 6, &family, 2);
  memcpy(list.data() + 10, address, 4);
  return list;
}

TEST(ResolverHandleNetTest, LookupsReloadsAndAnswerTypes) {
  TempDir dir;
  FakeDns dns(dir, R"({"name": "x.test", "answers": [["A", "7.7.7.7"]]},
                      {"name": "v6.test", "answers": [["AAAA", "::1"]]})",
              kAllServers);
  const u8 first[4] = {127, 0, 9, 1}, second[4] = {127, 0, 9, 2};
  const std::vector<u8> list = server_list(first);
  res_config config;
  res_config_init(&config);
  config.timeout = 1;
  // Takes the reference on the process-wide handle that res_lookup and res_set_servers work
  // through below; it is dropped at the end of the test.
  ASSERT_EQ(res_handle_ref(&res_static_handle, &config, list.data(), list.size()), 0);
  res_config_clear(&config);

  // A value the checks do not expect, so the 0 seen after the lookup must have been written by it.
  u16 error = 99;
  res_answer *answer = res_lookup(1, 0, "x.test", &error, 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(answer->data.a, 0x07070707u);
  // A lookup hands out an answer view rather than a reply, and it is given back with its own
  // release call.
  res_answer_release(answer);
  // A reply without an answer of the asked type is no data.
  EXPECT_EQ(res_lookup(1, 0, "v6.test", &error, RES_FLAG_BYPASS_CACHE), nullptr);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(res_lookup(1, 0, nullptr, &error, 0), nullptr);
  EXPECT_EQ(error, 2);

  const std::vector<u8> moved = server_list(second);
  EXPECT_EQ(res_set_servers(moved.data(), moved.size()), 0);
  // The cache has to be bypassed: x.test was answered before, and a cached reply would not show
  // which server is in use now.
  answer = res_lookup(1, 0, "x.test", &error, RES_FLAG_BYPASS_CACHE);
  ASSERT_NE(answer, nullptr);
  res_answer_release(answer);
  EXPECT_EQ(dns.Queries().back(), "127.0.9.2 udp x.test 1");
  EXPECT_EQ(res_last_error(), 0u);
  EXPECT_EQ(res_handle_unref(&res_static_handle), 0);
}

// Debian's dnsmasq serving records given on its command line.
TEST(ResolverInteropTest, DnsmasqAnswersReadRight) {
  // One string inside a TXT record holds at most 255 bytes, so the 600 characters are given as
  // three strings. The reader is expected to join them without a separator.
  const std::string part1(250, 'a'), part2(250, 'b'), part3(100, 'c');
  ChildProcess dnsmasq;
  dnsmasq.Start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                 "--conf-file=/dev/null", "--pid-file=", "--user=root", "--port=53",
                 "--listen-address=127.0.9.53", "--bind-interfaces", "--local=/test/",
                 "--host-record=host.test,10.1.2.3,fd00::1", "--mx-host=test,mail.test,5",
                 "--ptr-record=3.2.1.10.in-addr.arpa,host.test", "--txt-record=txt.test,hello",
                 "--txt-record=long.test," + part1 + "," + part2 + "," + part3},
                "");
  res_base *r = make_resolver("127.0.9.53");
  // dnsmasq needs a moment to bind: ask until it answers.
  res_result rc = 0;
  // Up to 50 tries with 100 ms between them, on top of the resolver's own time-out. Starting from
  // 0, which is a code, gets the loop going; the first real reply ends it.
  for (int i = 0; i < 50 && res_result_is_code(rc); ++i) {
    // Bypasses the cache so that each try really asks the server.
    rc = res_query_flgs_com(r, 1, 1, "host.test", RES_FLAG_BYPASS_CACHE, nullptr);
    if (res_result_is_code(rc)) usleep(100000);
  }
  // If no try succeeded, rc is still a code, the list is empty and the check fails here.
  EXPECT_EQ(answers_of(r, rc), std::vector<std::string>{"10.1.2.3"});
  res_reply_release(res_result_reply(rc));

  const struct {
    u16 type;
    const char *name;
    std::vector<std::string> answers;
  } cases[] = {
      {28, "host.test", {"aaaa fd..01"}},  // stored as a host-order 128-bit value
      {15, "test", {"5 mail.test"}},
      {12, "3.2.1.10.in-addr.arpa", {"host.test"}},
      {16, "txt.test", {"hello"}},
      {16, "long.test", {part1 + part2 + part3}},  // truncated over UDP, whole over TCP
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rc = res_query_com(r, c.type, 1, c.name, nullptr);
    EXPECT_EQ(answers_of(r, rc), c.answers);
    res_reply_release(res_result_reply(rc));
  }
  // The --local=/test/ option makes dnsmasq answer for this zone itself, so an unknown name is
  // denied at once and reads as no data.
  EXPECT_EQ(res_query_com(r, 1, 1, "missing.test", nullptr), 0);

  // The long record does not fit a datagram: dnsmasq sets TC.
  EXPECT_TRUE(resolver_testing::DatagramReplyTruncated("127.0.9.53", "long.test", 16));
  res_free(r);
}

}  // namespace
