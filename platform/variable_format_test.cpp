/*
 * Compares the text forms of variables from three outputs: a bounded buffer, an allocated string
 * and a stream. One table of variables runs through all three, and the other tests go into the
 * buffer limit and the growth of the allocated string. Records built over local memory have no
 * name_copy, and the table loop uses that to decide what to free.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/variable.h"

namespace {

std::string printed(const variable *var) {
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  VariablePrint(var, out);
  // fclose brings text and len up to date, so both are read only after it; the block then belongs
  // to this function and is freed.
  fclose(out);
  std::string s(text, len);
  free(text);
  return s;
}

TEST(VariableFormat, Forms) {
  char buf[8] = "fixed";
  char *ref = strdup("two\nlines");
  variable caller_buf{"buf", nullptr, VARIABLE_FIXED_STRING, buf, sizeof buf};
  variable caller_ref{"ref", nullptr, VARIABLE_STRING_REF, &ref, 0};
  struct Case {
    variable *var;
    const char *formatted;
    const char *printed;
  } cases[] = {
      {VariableNewInt("n", VariableAllocInt(-3), 0), "n = -3", "n = -3"},
      {VariableNewInt("bare", nullptr, 1), "bare", "bare"},
      {VariableNewLong("limit", VariableAllocLong(5), 0), "limit = 5", "limit = 5"},
      {VariableNewBool("on", VariableAllocInt(2), 0), "on = yes", "on = yes"},
      {VariableNewBool("off", VariableAllocInt(0), 0), "off = no", "off = no"},
      {VariableNewString("s", strdup("a b"), 0), "s = \"a b\"", "s = \"a b\""},
      {&caller_buf, "buf = \"fixed\"", "buf = \"fixed\""},
      {&caller_ref, "ref = \"two\nlines\"", "ref = \"two\""},
  };
  for (const Case &c : cases) {
    char out[64];
    EXPECT_EQ(VariableFormat(out, sizeof out, c.var), 0);
    EXPECT_STREQ(out, c.formatted);
    EXPECT_EQ(printed(c.var), c.printed);
    char *s = VariableToString(c.var);
    EXPECT_STREQ(s, c.formatted);
    free(s);
    if (c.var->name_copy) VariableFree(c.var);
  }
  free(ref);
}

TEST(VariableFormat, ReportsOutputThatReachesTheEnd) {
  variable *v = VariableNewLong("limit", VariableAllocLong(5), 0);  // "limit = 5": 9 characters
  struct Case {
    size_t size;
    int result;
    const char *text;
  } cases[] = {{11, 0, "limit = 5"}, {10, 1, "limit = 5"}, {9, 1, "limit = "}, {1, 1, ""}};
  // The limit is size - 1. For 11, 9 < 10 gives 0; for 10, 9 >= 9 gives 1 although the text is
  // whole; for 1 the limit is 0, so even no output counts as full.
  for (const Case &c : cases) {
    char out[16];
    EXPECT_EQ(VariableFormat(out, c.size, v), c.result) << c.size;
    EXPECT_STREQ(out, c.text) << c.size;
  }
  EXPECT_EQ(VariableFormat(nullptr, 0, v), 1);
  VariableFree(v);
}

TEST(VariableFormat, ToStringGrowsUntilTheWholeFormFits) {
  // 3000 characters need two doublings of the 1024-byte start; a form of
  // exactly 1023 characters fills the first buffer and so needs one.
  for (size_t len : {3000, 1023 - 6, 1022 - 6}) {
    // The form adds 6 characters to the text. The third length therefore gives 1022, below the
    // limit of 1023, and stays in the first buffer.
    std::string text(len, 'x');
    variable *v = VariableNewString("s", strdup(text.c_str()), 0);
    char *s = VariableToString(v);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), "s = \"" + text + "\"");
    free(s);
    VariableFree(v);
  }
}

}  // namespace
