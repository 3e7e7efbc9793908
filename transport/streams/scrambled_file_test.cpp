// Tests of the scrambled file handle over real files in a private directory.
#include "transport/streams/scrambled_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/qor_file_testutil.h"
#include "transport/streams/scramble.h"

namespace {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

// The argument is taken by value, so the caller's plain text survives the scrambling in place.
std::string scrambled(std::string s) {
  ScrambleBuffer(reinterpret_cast<u8 *>(s.data()), s.size());
  return s;
}

std::string text(size_t n) {
  std::string s(n, 0);
  // The pattern repeats every 26 bytes, which divides neither 4096 nor 32768, so a piece moved to
  // the wrong place shows up in a comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string read_all(scrambled_file *f) {
  // A buffer of 777 bytes makes reads start at uneven offsets, away from the piece sizes of the
  // code under test. An error ends the loop like the end of the file and shows as missing text.
  std::string out;
  char buf[777];
  ssize_t n;
  while ((n = scrambled_file_read(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ScrambledFileTest, StoresScrambledOnlyWhenTheOptionsSaySo) {
  TempDir dir;
  for (bool encoded : {false, true}) {
    const std::string path = dir / (encoded ? "enc" : "plain");
    // The start value 9 is neither answer, so the check below proves that the call stored one.
    u8 state = 9;
    scrambled_file *f =
        scrambled_file_open_state(path.c_str(), encoded ? QOR_FILENAME_ATTR_ENCODED : nullptr,
                                  QOR_ACCESS_READ_WRITE, QOR_CREATE_ALWAYS, &state);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(encoded ? 1 : 0, state);
    char data[] = "secret text";
    EXPECT_EQ(11, scrambled_file_write(f, data, 11, 0));
    EXPECT_STREQ("secret text", data);  // keep 0 gives the caller its bytes back
    // The flush comes first because the next line reads the file by its path while the handle is
    // still open.
    EXPECT_EQ(0, scrambled_file_flush(f));
    EXPECT_EQ(encoded ? scrambled("secret text") : "secret text", read_file(path));
    EXPECT_EQ(0, scrambled_file_seek(f, 0, 0));
    EXPECT_EQ("secret text", read_all(f));
    // The size is 11 in both rounds, as scrambling keeps the length.
    EXPECT_EQ(11, scrambled_file_size(f));
    EXPECT_EQ(0, scrambled_file_close(f));
  }
  EXPECT_EQ(-1, scrambled_file_flush(nullptr));
  EXPECT_EQ(nullptr, scrambled_file_open((dir / "missing").c_str(), nullptr, QOR_ACCESS_READ,
                                         QOR_OPEN_EXISTING));
}

TEST(ScrambledFileTest, KeepLeavesTheBufferScrambledAndCopiesSpareTheCaller) {
  TempDir dir;
  scrambled_file *f = scrambled_file_open((dir / "f").c_str(), QOR_FILENAME_ATTR_ENCODED,
                                          QOR_ACCESS_READ_WRITE, QOR_CREATE_ALWAYS);
  ASSERT_NE(nullptr, f);
  char data[] = "abc";
  EXPECT_EQ(3, scrambled_file_write(f, data, 3, 1));
  EXPECT_EQ(scrambled("abc"), std::string(data, 3));
  const char constant[] = "def";
  EXPECT_EQ(3, scrambled_file_write_copy(f, constant, 3));
  EXPECT_EQ(0, scrambled_file_write_copy(f, constant, 0));
  // The text becomes n=42;x, which is 6 characters. The empty copy before it adds nothing to the
  // file.
  EXPECT_EQ(6, scrambled_file_printf(f, "n=%d;%s", 42, "x"));
  scrambled_file_close(f);
  EXPECT_EQ(scrambled("abcdefn=42;x"), read_file(dir / "f"));
}

TEST(ScrambledFileTest, CutHead) {
  TempDir dir;
  const std::string path = dir / "f";
  const std::string content = text(10000);
  // Cutting 9000 of 10000 bytes leaves 1000, so the old position 5000 drops to 1000. Cutting 4113
  // leaves 5887 and needs two passes, 4096 and 1791 bytes. With n = 0 the result is 1 and nothing
  // moves, while n = 10000 equals the size and is refused.
  struct Case {
    u64 n;
    i64 position_before;
    int result;
    std::string left;
    i64 position_after;
  } cases[] = {
      {0, 5, 1, content, 5},
      {3, 5000, 0, content.substr(3), 5000},
      {9000, 5000, 0, content.substr(9000), 1000},
      {4096 + 17, 0, 0, content.substr(4096 + 17), 0},
      {10000, 0, -1, content, 0},
  };
  for (const Case &c : cases) {
    // The file is written anew for each case because the cut before it shortened the content.
    write_file(path, scrambled(content));
    scrambled_file *f = scrambled_file_open(path.c_str(), QOR_FILENAME_ATTR_ENCODED,
                                            QOR_ACCESS_READ_WRITE, QOR_OPEN_EXISTING);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(c.position_before, scrambled_file_seek(f, c.position_before, 0));
    EXPECT_EQ(c.result, scrambled_file_cut_head(f, c.n)) << c.n;
    // A seek by 0 from the current position reports it without moving it.
    EXPECT_EQ(c.position_after, scrambled_file_seek(f, 0, 1)) << c.n;
    scrambled_file_close(f);
    EXPECT_EQ(scrambled(c.left), read_file(path)) << c.n;
  }
  EXPECT_EQ(0, scrambled_file_cut_head(nullptr, 3));
}

TEST(ScrambledFileTest, ConvertsTheWholeFileOnceAndRestoresThePosition) {
  TempDir dir;
  const std::string path = dir / "f";
  // This length takes two full pieces of 32768 bytes and a rest of 4464, so the loop and its short
  // last piece both run.
  const std::string content = text(70000);
  write_file(path, content);
  scrambled_file *f =
      scrambled_file_open(path.c_str(), nullptr, QOR_ACCESS_READ_WRITE, QOR_OPEN_EXISTING);
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(123, scrambled_file_seek(f, 123, 0));
  EXPECT_EQ(0, scrambled_file_scramble_all(f));
  EXPECT_EQ(0, scrambled_file_scramble_all(f));  // already scrambled: untouched
  EXPECT_EQ(123, scrambled_file_seek(f, 0, 1));
  EXPECT_EQ(0, scrambled_file_flush(f));
  EXPECT_EQ(scrambled(content), read_file(path));
  EXPECT_EQ(0, scrambled_file_seek(f, 0, 0));
  // The handle was opened without the option, yet it now gives plain text, because the conversion
  // also set its flag.
  EXPECT_EQ(content, read_all(f));
  EXPECT_EQ(0, scrambled_file_unscramble_all(f));
  EXPECT_EQ(0, scrambled_file_unscramble_all(f));
  scrambled_file_close(f);
  EXPECT_EQ(content, read_file(path));
}

TEST(ScrambledFileTest, CopiesBetweenStoredForms) {
  TempDir dir;
  // The copy takes three full pieces, 98304 bytes, and a last one of 1696.
  const std::string content = text(100000);
  write_file(dir / "plain", content);
  ASSERT_EQ(0, scrambled_file_copy_by_name((dir / "plain").c_str(), nullptr, (dir / "enc").c_str(),
                                           QOR_FILENAME_ATTR_ENCODED));
  EXPECT_EQ(scrambled(content), read_file(dir / "enc"));
  ASSERT_EQ(0, scrambled_file_copy_by_name((dir / "enc").c_str(), QOR_FILENAME_ATTR_ENCODED,
                                           (dir / "back").c_str(), nullptr));
  EXPECT_EQ(content, read_file(dir / "back"));
  // The missing source makes the first open fail, so the target is not opened at all.
  EXPECT_EQ(-1, scrambled_file_copy_by_name((dir / "none").c_str(), nullptr, (dir / "x").c_str(),
                                            nullptr));
  EXPECT_EQ(0, scrambled_file_delete((dir / "back").c_str()));
  EXPECT_FALSE(file_test::exists(dir / "back"));
}

}  // namespace
