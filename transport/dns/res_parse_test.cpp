// Reply parsing over hand-built messages: result codes, records, expiry
// under a fixed clock, and name expansion limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "transport/dns/res_parse.h"
#include "transport/dns/res_testutil.h"

namespace {

// RunCase gives the request this id and Reply writes it into the header, so a row meets an id
// mismatch only when it builds its own header, as the one with kId + 1 does.
constexpr unsigned kId = 0x1234;
// Rows OR further header bits into this: 0x0400 is AA, 0x0200 is TC and the low four bits are the
// rcode, so kAnswer | 3 is an NXDOMAIN reply.
constexpr unsigned kAnswer = 0x8180;  // QR, RD, RA

// One row of a table. rc is the expected result and check, if set, looks at the reply and request
// afterwards. qtype and qname describe the request, not the message; they stand last so that rows
// asking for an A record can leave them out.
struct ParseCase {
  const char *what;
  Wire msg;
  int rc;
  std::function<void(const res_reply &, const res_request &)> check;
  u16 qtype = 1;
  const char *qname = "host.example";
};

// The counts are only announced in the header; the row appends the records itself, so the two can
// disagree on purpose. The header takes 12 bytes, which puts the question's name at offset 12:
// pointer(12) in a row's record data therefore stands for host.example.
Wire Reply(unsigned flags, unsigned qtype, unsigned an, unsigned ns = 0, unsigned ar = 0,
           const char *qname = "host.example") {
  return Wire().header(kId, flags, 1, an, ns, ar).question(qname, qtype);
}

// Returns the parser's code untouched; q and reply stay with the caller, who can inspect what was
// stored even after a failure.
int Parse(TestResolver &r, const Wire &msg, res_request *q, res_reply *reply) {
  return res_parse_reply(r.get(), msg.data(), static_cast<int>(msg.size()), q, reply);
}

void RunCase(const ParseCase &c) {
  TestResolver r;
  res_request q{};
  // No rcode on the wire can be -1, as the field holds 0 to 15. A check that still finds -1 knows
  // the parser returned before storing one.
  q.rcode = -1;
  res_request_init(&q, c.qtype, 1, c.qname);
  q.id = kId;
  res_reply *reply = res_reply_new();
  EXPECT_EQ(Parse(r, c.msg, &q, reply), c.rc) << c.what;
  // An ASSERT that fails inside check leaves only the lambda, so the reply is still freed below.
  if (c.check) c.check(*reply, q);
  res_reply_free(reply);
}

// Covers what is decided before records matter: -3 for a message cut short or with bytes left
// over, -5 for one that does not answer this request, -2 for TC. A matching question with no
// records gives 0, whatever its rcode.
TEST(ResParse, HeaderAndQuestionTable) {
  const ParseCase cases[] = {
      {"empty", Wire(), -3, nullptr},
      {"one byte", Wire().u8_(0x12), -3, nullptr},
      {"id only", Wire().u16_(kId), -3, nullptr},
      {"id mismatch changes nothing",
       Wire().header(kId + 1, kAnswer | 0x0403, 1, 0, 0, 0).question("host.example", 1), -5,
       [](const res_reply &reply, const res_request &q) {
         // The flags come to 0x8583, with AA and rcode 3 set. Neither may reach the reply or the
         // request, so the id has to be compared before anything is stored.
         EXPECT_EQ(reply.authoritative, 0);
         EXPECT_EQ(q.rcode, -1);
       }},
      {"not a response", Reply(0x0100, 1, 0), -5, nullptr},
      {"not a standard query", Reply(0x8800 | 0x0080, 1, 0), -5, nullptr},
      {"truncated after AA stored", Reply(kAnswer | 0x0600, 1, 1), -2,
       [](const res_reply &reply, const res_request &q) {
         // Pins the order of the steps: AA is stored, then TC ends the parse, and the rcode is
         // never reached. Had it been, q.rcode would be 0 here.
         EXPECT_EQ(reply.authoritative, 1);
         EXPECT_EQ(q.rcode, -1);
       }},
      {"header cut in counts", Wire().u16_(kId).u16_(kAnswer).u16_(1).u8_(0), -3, nullptr},
      {"NXDOMAIN without answers", Reply(kAnswer | 3, 1, 0), 0,
       [](const res_reply &reply, const res_request &q) {
         // The rcode travels in the request, not in the result, which is 0 here. The reply's name
         // and type are filled although no record came with it.
         EXPECT_EQ(q.rcode, 3);
         EXPECT_STREQ(reply.name, "host.example");
         EXPECT_EQ(reply.type, 1);
       }},
      {"error without question or records", Wire().header(kId, kAnswer | 2, 0, 0, 0, 0), 0,
       [](const res_reply &, const res_request &q) { EXPECT_EQ(q.rcode, 2); }},
      {"no question but records",
       Wire().header(kId, kAnswer, 0, 1, 0, 0).name("host.example").u16_(1).u16_(1).u32_(5)
           .u16_(4).u32_(0x01020304),
       -5, nullptr},
      {"two questions",
       Wire().header(kId, kAnswer, 2, 0, 0, 0).question("host.example", 1)
           .question("host.example", 1),
       -5, nullptr},
      {"question in other case matches", Reply(kAnswer, 1, 0, 0, 0, "HOST.Example"), 0, nullptr},
      {"question of another name", Reply(kAnswer, 1, 0, 0, 0, "other.example"), -5, nullptr},
      {"question of another type", Reply(kAnswer, 28, 0), -5, nullptr},
      {"question of another class",
       Wire().header(kId, kAnswer, 1, 0, 0, 0).question("host.example", 1, 3), -5, nullptr},
      {"trailing bytes after question", Reply(kAnswer, 1, 0).u8_(0), -3, nullptr},
      {"records announced but none left", Reply(kAnswer, 1, 1), -3, nullptr},
      {"trailing bytes after records", Reply(kAnswer, 1, 1).rr(1, 60, 4).u32_(1).u8_(0), -3,
       nullptr},
  };
  for (const auto &c : cases) RunCase(c);
}

// The message carries 0x1234 and the request 1. With check_id left on, this would be -5 as in the
// mismatch row above; with it off, the matching question is enough.
TEST(ResParse, NoIdCheckAcceptsAnyId) {
  TestResolver r;
  res_request q{};
  res_request_init(&q, 1, 1, "host.example");
  q.check_id = 0;
  q.id = 1;
  res_reply *reply = res_reply_new();
  EXPECT_EQ(Parse(r, Reply(kAnswer, 1, 0), &q, reply), 0);
  res_reply_free(reply);
}

// A positive result is the announced answer count, not the number of entries linked in. The result
// is 0 when no entry of the requested type was found, as in the CNAME row, whose ANCOUNT is 1.
TEST(ResParse, RecordTable) {
  const ParseCase cases[] = {
      {"three A answers",
       Reply(kAnswer | 0x0400, 1, 3).rr(1, 300, 4).u32_(0x0A000001).rr(1, 300, 4)
           .u32_(0x0A000002).rr(1, 300, 4).u32_(0x0A000003),
       3,
       [](const res_reply &reply, const res_request &q) {
         EXPECT_EQ(q.rcode, 0);
         EXPECT_EQ(reply.authoritative, 1);
         // ASSERT rather than EXPECT, because first and last are dereferenced next. A entries keep
         // the order of the wire, unlike the NS entries further down.
         ASSERT_EQ(reply.a.count, 3);
         EXPECT_EQ(reply.a.first->address, 0x0A000001u);
         EXPECT_EQ(reply.a.last->address, 0x0A000003u);
       }},
      {"answer type 99 fails", Reply(kAnswer, 1, 1).rr(99, 1, 2).u16_(0), -4, nullptr},
      {"type 99 skipped in authority and additional",
       Reply(kAnswer, 1, 1, 1, 1).rr(1, 1, 4).u32_(1).rr(99, 1, 2).u16_(0).rr(99, 1, 0), 1,
       nullptr},
      {"A in additional is glue",
       Reply(kAnswer, 2, 1, 0, 1).rr(2, 60, 5).labels("ns").pointer(12).name("glue.example")
           .u16_(1).u16_(1).u32_(60).u16_(4).u32_(0x7F000001),
       1,
       [](const res_reply &reply, const res_request &) {
         // The 5 data bytes are the label ns (3) and a pointer to offset 12 (2), which expand to
         // ns.host.example. The A record from the additional section must land in glue and leave
         // the a list empty.
         ASSERT_EQ(reply.ns.count, 1);
         EXPECT_STREQ(reply.ns.first->owner, "host.example");
         EXPECT_STREQ(reply.ns.first->target, "ns.host.example");
         ASSERT_EQ(reply.glue.count, 1);
         EXPECT_STREQ(reply.glue.first->name, "glue.example");
         EXPECT_EQ(reply.glue.first->address, 0x7F000001u);
         EXPECT_EQ(reply.a.count, 0);
       },
       2},
      {"NS records listed in reverse",
       Reply(kAnswer, 2, 3).rr(2, 1, 4).labels("a").pointer(12).rr(2, 1, 4).labels("b")
           .pointer(12).rr(2, 1, 4).labels("c").pointer(12),
       3,
       [](const res_reply &reply, const res_request &) {
         // Each NS entry is put in front of the earlier ones: a, b, c on the wire become c, b, a,
         // and last stays on the first one read.
         ASSERT_EQ(reply.ns.count, 3);
         EXPECT_STREQ(reply.ns.first->target, "c.host.example");
         EXPECT_STREQ(reply.ns.first->next->target, "b.host.example");
         EXPECT_STREQ(reply.ns.last->target, "a.host.example");
       },
       2},
      {"TXT strings joined",
       Reply(kAnswer, 16, 1).rr(16, 1, 6).u8_(2).raw("ab").u8_(2).raw("cd"), 1,
       [](const res_reply &reply, const res_request &) {
         // RDLENGTH 6 is two strings of one length byte and two characters. The length bytes are
         // dropped, which leaves 4 characters.
         ASSERT_EQ(reply.txt.count, 1);
         EXPECT_STREQ(reply.txt.first->text, "abcd");
         EXPECT_EQ(reply.txt.first->length, 4u);
       },
       16},
      {"TXT string past RDLENGTH", Reply(kAnswer, 16, 1).rr(16, 1, 3).u8_(3).raw("abc"), -3,
       nullptr, 16},
      {"MX", Reply(kAnswer, 15, 1).rr(15, 1, 9).u16_(10).name("mx").u8_(0).u8_(0), -3, nullptr,
       15},
      {"MX with exchange",
       Reply(kAnswer, 15, 1).rr(15, 1, 4).u16_(10).pointer(12), 1,
       [](const res_reply &reply, const res_request &) {
         // RDLENGTH 4 is two bytes of preference and a two-byte pointer. The port is not in the
         // record; the parser supplies it.
         ASSERT_EQ(reply.mx.count, 1);
         EXPECT_EQ(reply.mx.first->preference, 10u);
         EXPECT_STREQ(reply.mx.first->exchange, "host.example");
         EXPECT_STREQ(reply.mx.first->port, "25");
       },
       15},
      {"SOA in authority of NXDOMAIN",
       Reply(kAnswer | 3, 1, 0, 1).rr(6, 1, 30).labels("ns").pointer(12).labels("me")
           .pointer(12).u32_(7).u32_(8).u32_(9).u32_(10).u32_(11),
       0,
       [](const res_reply &reply, const res_request &q) {
         // The 30 bytes are two names of 5 each and five 32-bit numbers, serial first and minimum
         // last. The result is 0 since an SOA is not the A record asked for, yet the entry is
         // linked in. Its TTL of 1 leaves expires at 0 because authority records do not count for
         // the expiry.
         EXPECT_EQ(q.rcode, 3);
         ASSERT_EQ(reply.soa.count, 1);
         EXPECT_STREQ(reply.soa.first->rname, "me.host.example");
         EXPECT_EQ(reply.soa.first->serial, 7u);
         EXPECT_EQ(reply.soa.first->minimum, 11u);
         EXPECT_EQ(reply.expires, 0u);
       }},
      {"SOA cut short", Reply(kAnswer, 6, 1).rr(6, 1, 8).pointer(12).pointer(12).u32_(7), -3,
       nullptr, 6},
      {"PTR", Reply(kAnswer, 12, 1).rr(12, 1, 2).pointer(12), 1,
       [](const res_reply &reply, const res_request &) {
         ASSERT_EQ(reply.ptr.count, 1);
         EXPECT_STREQ(reply.ptr.first->name, "host.example");
       },
       12},
      {"AAAA halves",
       Reply(kAnswer, 28, 1).rr(28, 1, 16).u32_(0x20010DB8).u32_(0).u32_(0).u32_(1), 1,
       [](const res_reply &reply, const res_request &) {
         // The first eight bytes form high and the last eight low, each read in network order, so
         // 2001:db8::1 splits into 0x20010DB800000000 and 1.
         ASSERT_EQ(reply.aaaa.count, 1);
         EXPECT_EQ(reply.aaaa.first->low, 1u);
         EXPECT_EQ(reply.aaaa.first->high, 0x20010DB800000000u);
       },
       28},
      {"AAAA cut short", Reply(kAnswer, 28, 1).rr(28, 1, 15).u32_(0).u32_(0).u32_(0).u16_(0)
           .u8_(0), -3, nullptr, 28},
      {"CNAME skipped, A of another list gives 0",
       Reply(kAnswer, 1, 1).rr(5, 1, 2).pointer(12), 0, nullptr},
      {"RDLENGTH beyond message", Reply(kAnswer, 1, 1).rr(1, 1, 8).u32_(1), -3, nullptr},
      {"A with short data", Reply(kAnswer, 1, 1).rr(1, 1, 2).u16_(1), -3, nullptr},
  };
  for (const auto &c : cases) RunCase(c);
}

TEST(ResParse, ExpiryAndTtlFollowTheClock) {
  TestResolver r;
  // Read once for all rows: the expected expiries hold only while the resolver's clock stands
  // still.
  const i64 t = r.now;
  // first and second are the TTLs of two A records in wire order. The smaller one wins, except
  // that a 0 gives way to a later TTL: 0 then 60 ends at 60, but 1000 then 0 ends at 0. Where ttl
  // ends at 0, the expiry is 600 seconds after the clock instead of at once.
  struct Case {
    u32 first, second;
    u64 ttl, expires;
  } cases[] = {
      {300, 60, 60, static_cast<u64>(t) + 60},
      {60, 300, 60, static_cast<u64>(t) + 60},
      {0, 60, 60, static_cast<u64>(t) + 60},  // a later TTL replaces the 0
      {0, 0, 0, static_cast<u64>(t) + 600},
      {1000, 0, 0, static_cast<u64>(t) + 600},
  };
  for (const auto &c : cases) {
    res_request q{};
    res_request_init(&q, 1, 1, "host.example");
    q.id = kId;
    // A new reply for each row, since ttl and expires build up over the records parsed into it.
    res_reply *reply = res_reply_new();
    const Wire msg =
        Reply(kAnswer, 1, 2).rr(1, c.first, 4).u32_(1).rr(1, c.second, 4).u32_(2);
    EXPECT_EQ(Parse(r, msg, &q, reply), 2);
    EXPECT_EQ(reply->ttl, c.ttl) << c.first << "/" << c.second;
    EXPECT_EQ(reply->expires, c.expires) << c.first << "/" << c.second;
    res_reply_free(reply);
  }
}

// Expands the name at offset 12 of msg.
int Expand(const Wire &msg, std::string *out, int *consumed = nullptr) {
  TestResolver r;
  // Skips the header, so messages need at least 12 bytes. left limits only what is read in place;
  // pointers are bounded by the whole message.
  const u8 *p = msg.data() + 12;
  int left = static_cast<int>(msg.size()) - 12;
  char buf[256];
  // Filled with a nonzero byte so that the check of buf[255] proves the function wrote a
  // terminator there, rather than finding a 0 by chance.
  memset(buf, 'z', sizeof buf);
  const int rc = res_expand_name(r.get(), msg.data(), static_cast<int>(msg.size()), &p, &left, buf);
  EXPECT_EQ(buf[255], 0);
  *out = buf;
  if (consumed) *consumed = static_cast<int>(p - msg.data()) - 12;
  // The cursor and the remaining count must move together, on failure as well, or the next read
  // would run with a wrong limit.
  EXPECT_EQ(left, static_cast<int>(msg.size()) - 12 - static_cast<int>(p - (msg.data() + 12)));
  return rc;
}

// Rows put the name at offset 12. In the ten-hop row, pointers at 12, 14 up to 30 lead to the name
// at 32, and only the first pointer's 2 bytes are consumed. One more hop fails, and the same limit
// ends the pointer to itself.
TEST(ResParse, ExpandNameTable) {
  auto name_of = [](std::initializer_list<size_t> labels) {
    std::string s;
    for (size_t n : labels) s += (s.empty() ? "" : ".") + std::string(n, 'a');
    return s;
  };
  // 251 letters and 3 dots. On the wire this is 256 bytes: 4 length bytes, 251 letters and the
  // root byte, which is the consumed count expected below.
  const std::string max_name = name_of({63, 63, 63, 62});  // 254 characters
  const std::string over_name = name_of({63, 63, 63, 63});  // 255 characters
  ASSERT_EQ(max_name.size(), 254u);
  // name is compared on failure too, where it holds what was written before the error, such as ab
  // when the root byte is missing. consumed is 0 on failure because the cursor then stays put.
  struct Case {
    const char *what;
    Wire msg;
    int rc;
    std::string name;
    int consumed;
  } cases[] = {
      {"root", Wire().header(0, 0, 0, 0, 0, 0).u8_(0), 0, "", 1},
      {"plain", Wire().header(0, 0, 0, 0, 0, 0).name("a.bc"), 0, "a.bc", 6},
      {"pointer to itself", Wire().header(0, 0, 0, 0, 0, 0).pointer(12), -1, "", 0},
      {"pointer chain of ten hops",
       Wire().header(0, 0, 0, 0, 0, 0).pointer(14).pointer(16).pointer(18).pointer(20)
           .pointer(22).pointer(24).pointer(26).pointer(28).pointer(30).pointer(32).name("x"),
       0, "x", 2},
      {"pointer chain of eleven hops",
       Wire().header(0, 0, 0, 0, 0, 0).pointer(14).pointer(16).pointer(18).pointer(20)
           .pointer(22).pointer(24).pointer(26).pointer(28).pointer(30).pointer(32)
           .pointer(34).name("x"),
       -1, "", 0},
      {"label then pointer", Wire().header(0, 0, 0, 0, 0, 0).labels("a").pointer(16).name("b"),
       0, "a.b", 4},
      {"pointer past the end", Wire().header(0, 0, 0, 0, 0, 0).pointer(200), -1, "", 0},
      {"half a pointer", Wire().header(0, 0, 0, 0, 0, 0).u8_(0xC0), -1, "", 0},
      {"label past the end", Wire().header(0, 0, 0, 0, 0, 0).u8_(5).raw("ab"), -1, "", 0},
      {"no root byte", Wire().header(0, 0, 0, 0, 0, 0).labels("ab"), -1, "ab", 0},
      {"254 characters", Wire().header(0, 0, 0, 0, 0, 0).name(max_name), 0, max_name, 256},
      {"255 characters", Wire().header(0, 0, 0, 0, 0, 0).name(over_name), -1,
       over_name.substr(0, 254), 0},
  };
  for (const auto &c : cases) {
    std::string out;
    int consumed = -1;
    EXPECT_EQ(Expand(c.msg, &out, &consumed), c.rc) << c.what;
    EXPECT_EQ(out, c.name) << c.what;
    EXPECT_EQ(consumed, c.consumed) << c.what;
  }
}

TEST(ResParse, RecordCursorAdvancesByConsumedFields) {
  TestResolver r;
  // An A record whose RDLENGTH of 6 leaves two bytes to the next read.
  const Wire msg = Reply(kAnswer, 1, 1).rr(1, 1, 6).u32_(9).u16_(0);
  res_reply *reply = res_reply_new();
  // Steps over the header (12), the name host.example (1 + 4 + 1 + 7 + 1 = 14) and the question's
  // type and class (4) to the first record.
  const u8 *p = msg.data() + 12 + 14 + 4;
  int left = static_cast<int>(msg.data() + msg.size() - p);
  EXPECT_EQ(res_parse_rr(r.get(), msg.data(), static_cast<int>(msg.size()), &p, &left, reply, 0),
            0);
  // Only the four address bytes were consumed, not the six RDLENGTH claims.
  EXPECT_EQ(left, 2);
  EXPECT_EQ(reply->a.count, 1);
  EXPECT_EQ(reply->expires, 0u) << "not an answer without its flag";
  res_reply_free(reply);
}

}  // namespace
