/*
 * Checks that a record starts as a zeroed header, that appended text is reached through an offset
 * stored in it, and that clearing removes the header.
 */
#include "platform/param_struct.h"

#include <gtest/gtest.h>

namespace {

struct Header {
  u32 size;
  u32 id;
  u64 stamp;
  u32 text_offset;
};

TEST(CParamStructHelper, StartsWithAZeroedHeader) {
  CParamStructHelper<Header> rec;
  ASSERT_NE(rec.Header(), nullptr);
  EXPECT_EQ(rec.Length(), sizeof(Header));
  EXPECT_EQ(rec.Header()->size, 0u);
  EXPECT_EQ(rec.Header()->stamp, 0u);

  long at = rec.Append("text", 5);
  ASSERT_GT(at, 0);
  // Header() is called again after the append instead of keeping an earlier pointer.
  rec.Header()->text_offset = static_cast<u32>(at);
  rec.Header()->size = static_cast<u32>(rec.Length());
  EXPECT_STREQ(rec.Data() + rec.Header()->text_offset, "text");
  EXPECT_EQ(rec.Header()->size, sizeof(Header) + 5);

  rec.Clear();
  EXPECT_EQ(rec.Header(), nullptr);
}

}  // namespace
