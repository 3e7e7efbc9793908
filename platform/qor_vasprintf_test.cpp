/*
 * Checks the returned length, the text and the failure contract of the allocating formatter, at
 * sizes around its doubling steps and with a character the locale cannot encode. Each successful
 * result is freed by the test.
 */
#include "platform/qor_vasprintf.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "platform/lasterr.h"

namespace {

TEST(QorAsprintf, GrowsAcrossEveryBufferBoundary) {
  // 98 characters fit the first 100 bytes; 99 need the first doubling.
  for (size_t n : {0, 1, 97, 98, 99, 100, 197, 198, 199, 200, 5000}) {
    std::string text(n, 'x');
    char *out = nullptr;
    ASSERT_EQ(qor_asprintf(&out, "%s", text.c_str()), static_cast<int>(n));
    EXPECT_EQ(std::string(out), text);
    free(out);
  }
  char *out = nullptr;
  std::string long_text(300, 'y');
  // 3 + 1 + 300 + 1 + 1 = 306 characters, which takes two doublings, from 100 to 400 bytes.
  ASSERT_EQ(qor_asprintf(&out, "%d:%s:%c", -42, long_text.c_str(), 'z'), 306);
  EXPECT_EQ(std::string(out), "-42:" + long_text + ":z");
  free(out);
}

TEST(QorAsprintf, StopsAtTheFirstFormatterError) {
  // A wide character with no multibyte form makes the formatter fail.
  const wchar_t lone_surrogate[] = {0xD800, 0};
  // Copied, because a later setlocale may overwrite the string it returned.
  std::string saved = setlocale(LC_ALL, nullptr);
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  char sentinel = 0;
  char *out = &sentinel;
  int r = qor_asprintf(&out, "%ls", lone_surrogate);
  setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(r, -1);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EILSEQ));
}

}  // namespace
