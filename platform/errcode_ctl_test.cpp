/*
 * Checks that a query record is filled completely and that a reply is accepted only with the right
 * type, size and status.
 */
#include "platform/errcode_ctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

TEST(CtlRecord, QueryInitFillsEveryWord) {
  ctl_record rec;
  // Filled with a nonzero pattern so that a word the set-up leaves out shows in the comparison.
  memset(&rec, 0xAB, sizeof rec);
  EXPECT_EQ(ctl_query_init(&rec), &rec);
  const u32 expected[6] = {24, 79, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(&rec, expected, sizeof expected), 0);
}

TEST(CtlRecord, ReplyOkNeedsTypeSizeAndZeroStatus) {
  struct Case {
    u32 size;
    u32 type;
    u32 status;
    bool ok;
  } const cases[] = {
      {28, 63, 0, true}, {64, 63, 0, true}, {28, 63, 1, false},
      {27, 63, 0, false}, {28, 79, 0, false}, {0, 63, 0, false},
  };
  for (const auto &c : cases) {
    const u32 reply[7] = {c.size, c.type, 0, 0, 0, 0, c.status};
    EXPECT_EQ(ctl_reply_ok(reply), c.ok) << c.size << "/" << c.type << "/" << c.status;
  }
}

// A short reply is refused from its size word alone (the sanitizer sees any
// read past the 24 bytes).
TEST(CtlRecord, ShortReplyIsNotReadPastItsSize) {
  // A heap block of exactly six words, so the status word would lie just past its end.
  auto reply = std::make_unique<u32[]>(6);
  reply[0] = 24;
  reply[1] = 63;
  EXPECT_FALSE(ctl_reply_ok(reply.get()));
}

}  // namespace
