// Query building: ids, exact bytes, refused names, byte order.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "transport/dns/res_query.h"
#include "transport/dns/res_testutil.h"

namespace {

// Requests come from calloc, so the default delete of unique_ptr would not match.
struct RequestDeleter {
  void operator()(res_request *q) const { res_request_free(q); }
};
using RequestPtr = std::unique_ptr<res_request, RequestDeleter>;

RequestPtr MakeRequest(const char *name, u16 type = 1) {
  RequestPtr q(res_request_new());
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(res_request_init(q.get(), type, 1, name), 0);
  return q;
}

TEST(ResQuery, NewRequestChecksIdAndHasNoRcode) {
  RequestPtr q(res_request_new());
  EXPECT_EQ(q->check_id, 1u);
  EXPECT_EQ(q->rcode, -1);
  // A code from an earlier reply has to survive a new question, so it is set before the second
  // init and checked after it.
  q->rcode = 3;
  EXPECT_EQ(res_request_init(q.get(), 1, 1, "x"), 0);
  EXPECT_EQ(q->rcode, 3);
  EXPECT_EQ(res_request_init(q.get(), 1, 1, nullptr), -1);
  EXPECT_EQ(res_request_init(nullptr, 1, 1, "x"), -1);
  res_request_free(nullptr);
}

TEST(ResQuery, LongNameIsCutTo255Characters) {
  RequestPtr q(res_request_new());
  std::string name(400, 'a');
  ASSERT_EQ(res_request_init(q.get(), 1, 1, name.c_str()), 0);
  // The 256-byte field holds 255 characters and the terminator.
  EXPECT_EQ(strlen(q->name), 255u);
}

TEST(ResQuery, FirstQueryOfCountingSourceHasExactBytes) {
  TestResolver r;
  auto q = MakeRequest("ab.cd");
  u8 *msg = nullptr;
  u16 len = 0;
  ASSERT_EQ(res_build_query(r.get(), q.get(), &msg, &len, 0, 0), 0);
  // In order: id, flags with recursion desired, one question, three zero counts, the two labels,
  // the closing zero, type 1 and class 1. That makes 12 + 7 + 4 = 23 bytes.
  const std::vector<u8> expected = {0xFF, 0xFF, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x02, 'a',  'b',  0x02,
                                    'c',  'd',  0x00, 0x00, 0x01, 0x00, 0x01};
  ASSERT_EQ(len, expected.size());
  EXPECT_EQ(std::vector<u8>(msg, msg + len), expected);
  // Both names refer to one buffer owned by the request, so the test does not free msg.
  EXPECT_EQ(q->message, msg);
  EXPECT_EQ(q->length, len);
  EXPECT_EQ(q->id, 0xFFFFu);
}

TEST(ResQuery, CountingIdsRunDownAndWrap) {
  TestResolver r;
  auto q = MakeRequest("a");
  ASSERT_EQ(res_build_query(r.get(), q.get(), nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(q->id, 0xFFFFu);
  ASSERT_EQ(res_build_query(r.get(), q.get(), nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(q->id, 0xFFFEu);
  // Moves the counter close to its end: the next id is 1, and the one after skips 0 and wraps to
  // 0xFFFF.
  r.get()->query_id = 2;
  ASSERT_EQ(res_build_query(r.get(), q.get(), nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(q->id, 1u);
  ASSERT_EQ(res_build_query(r.get(), q.get(), nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(q->id, 0xFFFFu);
}

TEST(ResQuery, RandomIdsAreNonZeroAndVary) {
  TestResolver r;
  r.get()->next_id = res_random_id;
  auto q = MakeRequest("a");
  std::set<u32> ids;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(res_build_query(r.get(), q.get(), nullptr, nullptr, 0, 0), 0);
    EXPECT_NE(q->id, 0u);
    // Joins the bytes high first, as on the wire, so the check does not depend on the host's byte
    // order.
    EXPECT_EQ(q->message[0] << 8 | q->message[1], static_cast<int>(q->id));
    ids.insert(q->id);
  }
  // Repeats are possible among 64 random ids, so the test asks for more than half to differ, not
  // for all.
  EXPECT_GT(ids.size(), 32u);
}

TEST(ResQuery, NoRecursionClearsFlags) {
  TestResolver r;
  auto q = MakeRequest("ab.cd", 28);
  ASSERT_EQ(res_build_query(r.get(), q.get(), nullptr, nullptr, 0, 1), 0);
  EXPECT_EQ(q->message[2], 0);
  EXPECT_EQ(q->message[3], 0);
  // The type ends three bytes before the end of the message, ahead of the two class bytes. For
  // "ab.cd" this is byte 20, the low half of type 28.
  EXPECT_EQ(q->message[q->length - 3], 28);
}

TEST(ResQuery, InvalidNamesBuildNothing) {
  const std::string label63(63, 'x');
  // Three labels of 63, three dots and 61 more bytes make exactly 253. One more "y" gives a last
  // label of 62, still allowed, so only the total length can refuse that name.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
  struct Case {
    std::string name;
    int rc;
  } cases[] = {
      {"", -1},
      {"a.", -1},
      {".a", -1},
      {"a..b", -1},
      {".", -1},
      {label63 + ".b", 0},
      {label63 + "x.b", -1},
      {name253, 0},
      {name253 + "y", -1},
  };
  ASSERT_EQ(name253.size(), 253u);
  for (const auto &c : cases) {
    // A fresh resolver for each case starts the id counter at 0, which lets the check below show
    // that a refused name took no id.
    TestResolver r;
    // The init accepts even the bad names; refusing them is left to the build.
    auto q = MakeRequest(c.name.c_str());
    u8 *msg = nullptr;
    EXPECT_EQ(res_build_query(r.get(), q.get(), &msg, nullptr, 0, 0), c.rc) << c.name;
    if (c.rc < 0) {
      EXPECT_EQ(msg, nullptr);
      EXPECT_EQ(q->message, nullptr);
      EXPECT_EQ(r.get()->query_id, 0u) << "no id taken";
    } else {
      EXPECT_EQ(q->length, c.name.size() + 18);
    }
  }
  TestResolver r;
  EXPECT_EQ(res_build_query(r.get(), nullptr, nullptr, nullptr, 0, 0), -1);
}

TEST(ResQuery, SwapFollowsByteOrderFlag) {
  TestResolver r;
  u8 bytes[4] = {1, 2, 3, 4};
  res_swap(r.get(), bytes, 4);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(bytes[3], 1);
  r.get()->byte_order = 0;
  res_swap(r.get(), bytes, 4);
  // With the flag cleared the call must leave the bytes alone. A second reversal would have put 1
  // back in front.
  EXPECT_EQ(bytes[0], 4);
}

TEST(ResQuery, ReadIdNeedsTwoBytes) {
  TestResolver r;
  const u8 msg[] = {0x12, 0x34};
  u32 id = 0;
  // One byte short, a missing message and a missing output are each refused before anything is
  // read.
  EXPECT_EQ(res_read_id(r.get(), msg, 1, &id), -1);
  EXPECT_EQ(res_read_id(r.get(), nullptr, 2, &id), -1);
  EXPECT_EQ(res_read_id(r.get(), msg, 2, nullptr), -1);
  EXPECT_EQ(res_read_id(r.get(), msg, 2, &id), 0);
  EXPECT_EQ(id, 0x1234u);
}

}  // namespace
