/*
 * Exercises the store through its public calls, first in memory and then through the file it
 * writes. Each test works in its own temporary directory, and those about the file format close
 * the store before reading data.txt, since nothing is written earlier.
 */
#include "platform/data_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/qor_file_testutil.h"

namespace {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

TEST(DataStore, TypedPutsAndGets) {
  TempDir dir;
  DataStore *store = DataStoreOpen(dir.path().c_str());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->path, dir / "data.txt");
  ASSERT_EQ(DataStorePutString(store, "LastUpdate", "1234"), 1);
  u32 number = 0;
  // The marker text shows that a failed get leaves the buffer alone.
  char text[32] = "untouched";
  EXPECT_EQ(DataStoreGetInt(store, "LastUpdate", &number), 1);
  EXPECT_EQ(number, 1234u);
  EXPECT_EQ(DataStoreGetString(store, "LastUpdate", text, sizeof text), 0);
  EXPECT_STREQ(text, "untouched");

  struct Case {
    const char *key;
    const char *value;
    int is_text;
    const char *text;
  } cases[] = {
      {"b", "TRUE", 1, "yes"}, {"c", "x", 1, "x"},  {"q", "\"a b\"", 1, "a b"},
      {"e", "", 1, ""},        {"s", "2Mi", 0, ""},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(DataStorePutString(store, c.key, c.value), 1) << c.key;
    // Put succeeds for each case, while a text get succeeds only for strings and booleans; "2Mi"
    // is stored as a number.
    EXPECT_EQ(DataStoreGetString(store, c.key, text, sizeof text), c.is_text) << c.key;
    if (c.is_text) {
      EXPECT_STREQ(text, c.text) << c.key;
    }
  }
  EXPECT_EQ(DataStoreGetInt(store, "s", &number), 1);
  // 2Mi is 2 * 1024 * 1024.
  EXPECT_EQ(number, 2097152u);
  // The unclosed quote fails to parse, so no variable is created and the get below finds nothing.
  EXPECT_EQ(DataStorePutString(store, "bad", "\"open"), 0);
  EXPECT_EQ(DataStoreGetString(store, "bad", text, sizeof text), 0);

  ASSERT_EQ(DataStorePutInt(store, "i", -7), 1);
  EXPECT_EQ(DataStoreGetInt(store, "i", &number), 1);
  // The getter hands out the bits as u32, so a negative number needs the cast back to int.
  EXPECT_EQ(static_cast<int>(number), -7);
  ASSERT_EQ(DataStorePutString(store, "huge", "5G"), 1);
  EXPECT_EQ(DataStoreGetInt(store, "huge", &number), 1);
  EXPECT_EQ(number, 0x7FFFFFFFu) << "a long is clamped to the int range";
  EXPECT_EQ(DataStoreGetInt(store, "c", &number), 0);
  EXPECT_EQ(DataStoreGetInt(store, "missing", &number), 0);

  EXPECT_EQ(DataStoreRemove(store, "c"), 1);
  // Removing an unknown key also reports 1.
  EXPECT_EQ(DataStoreRemove(store, "missing"), 1);
  EXPECT_EQ(DataStoreGetString(store, "c", text, sizeof text), 0);
  DataStoreClose(store);
}

TEST(DataStore, WritesOneLinePerValueInKeyOrderAndReadsItBack) {
  TempDir dir;
  // None of these nested folders exists yet; the open accepts that and the close creates them.
  std::string sub = dir / "new/data/dir";
  DataStore *store = DataStoreOpen(sub.c_str());
  ASSERT_NE(store, nullptr);
  DataStorePutString(store, "c", "x");
  DataStorePutString(store, "b", "yes");
  DataStorePutInt(store, "a", 5);
  DataStorePutString(store, "L", "10k");
  DataStorePutString(store, "gone", "1");
  DataStoreRemove(store, "gone");
  DataStoreClose(store);
  // Byte order puts upper case "L" before "a". The value 10k is written as its number, 10 * 1024,
  // and the removed key leaves no line.
  EXPECT_EQ(read_file(sub + "/data.txt"), "L=10240\na=5\nb=yes\nc=x\n");

  // The trailing slash must lead to the same file as the path without it.
  store = DataStoreOpen((sub + "/").c_str());
  ASSERT_NE(store, nullptr);
  u32 number = 0;
  char text[8];
  EXPECT_EQ(DataStoreGetInt(store, "L", &number), 1);
  EXPECT_EQ(number, 10240u);
  EXPECT_EQ(DataStoreGetString(store, "b", text, sizeof text), 1);
  EXPECT_STREQ(text, "yes");
  DataStoreClose(store);
}

TEST(DataStore, MalformedLinesAreKeptAndLaterLinesSurvive) {
  TempDir dir;
  write_file(dir / "data.txt",
             "# comment\nfirst=1\n[section]\nbroken line\nq=\"open\nlast=two\nlast=three\n");
  DataStore *store = DataStoreOpen(dir.path().c_str());
  ASSERT_NE(store, nullptr);
  char text[16];
  ASSERT_EQ(DataStoreGetString(store, "last", text, sizeof text), 1);
  EXPECT_STREQ(text, "three") << "a later line replaces an earlier one of the same key";
  u32 number = 0;
  EXPECT_EQ(DataStoreGetInt(store, "first", &number), 1);
  DataStoreClose(store);
  // The comment and the section header are gone, the repeated key has one line with its last
  // value, and the two malformed lines follow the variables unchanged.
  EXPECT_EQ(read_file(dir / "data.txt"), "first=1\nlast=three\nbroken line\nq=\"open\n");
}

TEST(DataStore, OpenAndCloseEdges) {
  EXPECT_EQ(DataStoreOpen(""), nullptr);
  EXPECT_EQ(DataStoreOpen(nullptr), nullptr);
  DataStoreClose(nullptr);
  // A null store is refused instead of being dereferenced.
  EXPECT_EQ(DataStorePutInt(nullptr, "a", 1), 0);
  EXPECT_EQ(DataStorePutString(nullptr, "a", "1"), 0);

  TempDir dir;
  // A directory named data.txt is not a data file: the store starts empty.
  ASSERT_EQ(mkdir((dir / "data.txt").c_str(), 0755), 0);
  DataStore *store = DataStoreOpen(dir.path().c_str());
  ASSERT_NE(store, nullptr);
  DataStorePutInt(store, "a", 1);
  // Closing with a directory in the file's place must simply return; the result of the write is
  // not reported.
  DataStoreClose(store);

  // Line breaks would smuggle lines into the file.
  TempDir other;
  store = DataStoreOpen(other.path().c_str());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(DataStorePutString(store, "k", "x\nLastUpdate=0"), 0);
  EXPECT_EQ(DataStorePutString(store, "k\nj", "x"), 0);
  EXPECT_EQ(DataStorePutInt(store, "k\nj", 1), 0);
  DataStoreClose(store);
  // All three puts were refused, so the close had no variable to write.
  EXPECT_EQ(read_file(other / "data.txt"), "");
}

}  // namespace
