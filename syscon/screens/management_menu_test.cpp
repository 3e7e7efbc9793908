// The management view's pane layout and the licensing notices' reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "syscon/screens/cfg_view.h"
#include "syscon/screens/menu_rows.h"

namespace {

// The expected height is the line count less the three lines above the panes: 24 lines give 21,
// and 4 lines give 1. Three lines leave nothing and must be refused, as must a width of 3 columns.
TEST(CfgLayout, EvenAndOddWidths) {
  const struct {
    int columns, lines;
    bool fits;
    int left, right_column, right, height;
  } cases[] = {
      {80, 24, true, 39, 39, 41, 21},
      {81, 24, true, 40, 40, 40, 21},
      {4, 4, true, 1, 1, 3, 1},
      {3, 24, false, 0, 0, 0, 0},
      {80, 3, false, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    CfgLayout layout = {};
    EXPECT_EQ(cfg_layout(c.columns, c.lines, &layout), c.fits) << c.columns << "x" << c.lines;
    // For a size that does not fit, only the return value is checked; the layout's contents are
    // left unspecified.
    if (!c.fits) continue;
    EXPECT_EQ(layout.left_width, c.left) << c.columns;
    EXPECT_EQ(layout.right_column, c.right_column) << c.columns;
    EXPECT_EQ(layout.right_width, c.right) << c.columns;
    EXPECT_EQ(layout.top, 3);
    EXPECT_EQ(layout.height, c.height);
  }
}

// Gives each test a directory of its own. SetUp() only composes the file's path and does not
// create the file, which lets a test begin with the file missing.
class Notices : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/notices-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    path_ = dir_ + "/licensing_notices";
  }
  void TearDown() override {
    // The file goes first because rmdir() removes only an empty directory. When no file was
    // written, unlink() fails without harm.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string &text) {
    FILE *file = fopen(path_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
  }
  std::string dir_, path_;
};

// The first read runs before anything is written and covers the missing file. The sizes then sit
// on both sides of the limit: 65,535 bytes come back whole, while 65,536 lose the last one.
TEST_F(Notices, ShortAndLongFilesAndAMissingOne) {
  std::string text;
  EXPECT_FALSE(licensing_notices_read(path_.c_str(), &text));
  const struct {
    size_t size, shown;
  } cases[] = {{0, 0}, {10, 10}, {65535, 65535}, {65536, 65535}, {70000, 65535}};
  for (const auto &c : cases) {
    std::string written(c.size, 'n');
    // A different letter at each thousandth byte ('a' at 0, 'b' at 1000, 'a' again at 26000) makes
    // shifted or reordered text fail the comparison, which a run of equal characters would not.
    for (size_t i = 0; i < c.size; i += 1000) written[i] = static_cast<char>('a' + i / 1000 % 26);
    Write(written);
    ASSERT_TRUE(licensing_notices_read(path_.c_str(), &text)) << c.size;
    EXPECT_EQ(text, written.substr(0, c.shown)) << c.size;
  }
}

}  // namespace
