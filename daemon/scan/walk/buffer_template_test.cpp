// The walk's path buffer: growth in 4 KiB steps, commits that must fit,
// appends that return the old length, and path assembly with separators.
#include "daemon/scan/walk/buffer_template.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BufferTemplate, GrowsInStepsAndCommitsOnlyWhatFits) {
  CBufferTemplate<char> buffer;
  EXPECT_EQ(buffer.Reserve(0), nullptr);
  EXPECT_STREQ(buffer.Text(), "");
  EXPECT_EQ(buffer.Append("x", 0), 0);

  char *room = buffer.Reserve(10);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(buffer.Capacity(), 4096u);
  memcpy(room, "hello", 6);
  EXPECT_TRUE(buffer.Commit(-1));  // up to the terminator written
  EXPECT_STREQ(buffer.Text(), "hello");
  EXPECT_EQ(buffer.Reserve(0), buffer.Text());

  // 4 090 more bytes and the terminator need 4 096: the next step.
  EXPECT_EQ(buffer.Append(std::string(4090, 'y').c_str(), 4090), 5);
  EXPECT_EQ(buffer.Length(), 4095u);
  EXPECT_EQ(buffer.Capacity(), 4096u);
  EXPECT_EQ(buffer.Append("z", 1), 4095);
  EXPECT_EQ(buffer.Capacity(), 8192u);
  EXPECT_EQ(buffer.Length(), 4096u);

  // A commit past the storage changes nothing.
  EXPECT_FALSE(buffer.Commit(8192 - 4096));
  EXPECT_EQ(buffer.Length(), 4096u);
  EXPECT_FALSE(buffer.Commit(-2));
  EXPECT_TRUE(buffer.Commit(0));

  // A size that would pass 4 GiB fails instead of wrapping.
  EXPECT_EQ(buffer.Reserve(UINT32_MAX), nullptr);
  EXPECT_EQ(buffer.Length(), 4096u);
}

TEST(BufferTemplate, AssignPathAddsOneSeparator) {
  struct Case {
    const char *directory;
    const char *name;
    const char *expected;
  };
  const Case cases[] = {
      {"/a/b", "c", "/a/b/c"},
      {"/a/b/", "c", "/a/b/c"},
      {"/", "c", "/c"},
      {"", "c", "/c"},
      {"/a", "", "/a/"},
  };
  CBufferTemplate<char> buffer;
  for (const Case &c : cases) {
    ASSERT_TRUE(buffer.AssignPath(c.directory, c.name));
    EXPECT_STREQ(buffer.Text(), c.expected) << c.directory << " + " << c.name;
  }
  ASSERT_TRUE(buffer.Assign("short"));
  EXPECT_STREQ(buffer.Text(), "short");
  EXPECT_EQ(buffer.Length(), 5u);
}

}  // namespace
