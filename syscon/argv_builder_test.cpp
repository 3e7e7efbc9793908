// The argument-vector builder's growth and terminator.
#include "syscon/argv_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pushes 65 words, one more than the initial capacity, then checks the doubling to 128 and that a
// second terminate adds nothing. A push afterwards reuses the terminator's slot, so count stays
// 66.
TEST(ArgvBuilder, GrowsByDoublingAndTerminatesOnce) {
  argv_builder *builder = argv_builder_new();
  EXPECT_EQ(builder->capacity, 64u);
  // Complete before the first push: the builder keeps pointers into these strings, and growing the
  // vector could move them.
  std::vector<std::string> words;
  for (int i = 0; i < 65; ++i) words.push_back("w" + std::to_string(i));
  for (const std::string &word : words) argv_builder_push(builder, word.c_str());
  EXPECT_EQ(builder->capacity, 128u);
  EXPECT_EQ(builder->count, 65u);
  char **argv = argv_builder_terminate(builder);
  argv = argv_builder_terminate(builder);
  EXPECT_EQ(builder->count, 66u);
  EXPECT_EQ(argv[65], nullptr);
  EXPECT_STREQ(argv[64], "w64");
  argv_builder_push(builder, "after");
  EXPECT_EQ(builder->count, 66u) << "a push takes the terminator's place";
  EXPECT_STREQ(builder->items[65], "after");
  argv_builder_free(builder);
  argv_builder_free(nullptr);
}

}  // namespace
