// Cutting byte ranges out of real files: the tail moves down intact, the
// file shrinks by the range, and a range past the end changes nothing.
#include "update/client/file_range.h"

#include <gtest/gtest.h>

#include <string>

#include "update/client/package_testutil.h"

namespace {

using update_test::read_text;
using update_test::TempDir;

// Bytes that differ from their neighbours, so a misplaced chunk shows.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

struct Row {
  const char *name;
  size_t size;
  i64 offset, length;
  i64 expected;
};

const Row kRows[] = {
    {"nothing to remove", 100, 10, 0, 0},
    {"the last bytes", 10000, 9000, 1000, 1000},
    {"3000 bytes from the middle", 10000, 4000, 3000, 3000},
    {"the first bytes, several chunks behind", 10000, 0, 5, 5},
    {"a tail that is not a whole chunk", 7001, 3, 2, 2},
    {"the whole file", 4096, 0, 4096, 4096},
    {"past the end", 10000, 9000, 1001, -1},
    {"starting past the end", 100, 101, 1, -1},
};

TEST(FileRemoveRange, MovesTheTailAndShortensTheFile) {
  TempDir dir;
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file("data");
    const std::string before = pattern(row.size);
    update_test::write_text(path, before);
    _qor_file_t_ *file = qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ_WRITE,
                                       QOR_OPEN_EXISTING);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file_remove_range(file, row.offset, row.length), row.expected);
    EXPECT_EQ(qor_file_close(file), 0);
    std::string expected = before;
    if (row.expected > 0)
      expected.erase(static_cast<size_t>(row.offset), static_cast<size_t>(row.length));
    EXPECT_EQ(read_text(path), expected);
  }
}

}  // namespace
