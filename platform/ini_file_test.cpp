/*
 * Checks INI parsing, the per-path cache and the profile read and write functions against real
 * files in a temporary directory. The usual course is to write a text, read values through the get
 * helper and, after a write, compare both the file's bytes and a new lookup, which holds the
 * cached record and the disk to the same result. Since reads are answered from the cache, a file
 * changed from outside is seen only once its path is dropped. The last tests measure the memory a
 * parse takes and check name hashing and comparison directly.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "platform/qor_file_testutil.h"

namespace {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

class Ini : public ::testing::Test {
 protected:
  // The cache is shared by the whole process, so it is emptied after each test and no parsed file
  // is carried into the next one.
  void TearDown() override { IniFileCacheFreeAll(); }

  // Writes the file and returns its path.
  std::string file(const std::string &text, const std::string &name = "t.ini") {
    std::string path = dir_ / name;
    write_file(path, text);
    return path;
  }

  std::string get(const char *section, const char *key, const std::string &path, unsigned size = 64,
                  unsigned *result = nullptr) {
    // The marker text tells a call that left the buffer alone from one that wrote the default or
    // an empty string. The buffer has 64 bytes, so size must not exceed 64.
    char buf[64] = "<unchanged>";
    unsigned n = IniGetString(section, key, "<default>", buf, size, path.c_str());
    if (result) *result = n;
    return buf;
  }

  TempDir dir_;
};

// A NUL-separated list as "a|b|c" (the closing NUL not shown).
std::string joined(const char *list, unsigned bytes) {
  std::string out;
  for (unsigned i = 0; i < bytes; ++i) out += list[i] ? list[i] : '|';
  return out;
}

TEST_F(Ini, ParsesHeadersEntriesAndBlanks) {
  std::string path = file(
      "ignored=before any header\r\n"
      "  [Update]  \r\n"
      "Server=a\r\n"
      "SERVER=b\r\n"
      "\tkey = value \t\r\n"
      "no equals sign\n"
      "; comment=not special\n"
      "[\"Quoted\"]\n"
      "x=\"quoted value\"\n"
      "lone=\"\n"
      "empty=\n"
      "[Update]\n"
      "Server=second\n");
  EXPECT_EQ(get("update", "server", path), "a");
  // Only the ends of the line are trimmed: the blank before '=' stays in the key and the one after
  // it in the value, so "key" without the blank finds nothing.
  EXPECT_EQ(get("Update", "key ", path), " value");
  EXPECT_EQ(get("Update", "key", path), "<default>");
  EXPECT_EQ(get("Update", "; comment", path), "not special");
  EXPECT_EQ(get("Update", "ignored", path), "<default>");
  EXPECT_EQ(get("quoted", "X", path), "quoted value");
  EXPECT_EQ(get("\"quoted\"", "\"x\"", path), "quoted value");
  // A lone quote and an empty value both make copy_value return 0, and IniGetString then falls
  // back to the default.
  EXPECT_EQ(get("Quoted", "lone", path), "<default>");
  EXPECT_EQ(get("Quoted", "empty", path), "<default>");
  EXPECT_EQ(get(nullptr, "x", path), "<default>");
  EXPECT_EQ(get("Quoted", nullptr, path), "<default>");
  EXPECT_EQ(get("Update", "Server", dir_ / "absent.ini"), "<default>");

  IniFileCacheLock();
  IniFile *ini = IniFileCacheGet(path.c_str());
  ASSERT_NE(ini, nullptr);
  EXPECT_TRUE(ini->IsLoaded());
  // The second [Update] stays a section of its own at index 2; lookups by name stop at the first,
  // which is why Server read as "a".
  ASSERT_EQ(ini->SectionCount(), 3);
  EXPECT_STREQ(ini->SectionName(1), "\"Quoted\"");
  // The four are Server, SERVER, "key " and "; comment": repeated keys are kept, a semicolon does
  // not start a comment, and the line without '=' is dropped.
  EXPECT_EQ(ini->EntryCount(0), 4);
  EXPECT_STREQ(ini->EntryKey(0, 2), "key ");
  EXPECT_STREQ(ini->EntryValue(0, 2), " value");
  EXPECT_EQ(ini->EntryKey(0, 4), nullptr);
  EXPECT_EQ(ini->SectionName(3), nullptr);
  EXPECT_EQ(ini->EntryCount(-1), 0);
  IniFileCacheUnlock();
}

TEST_F(Ini, SmallBuffers) {
  std::string path = file("[s]\nv=abcdef\nq=\"abc\"\n");
  unsigned n = 0;
  // The value has 6 characters. With size 4 nothing is copied and the result is size - 2 = 2; with
  // size 2 one character is copied and the result is the full length, 6; size 7 is the smallest
  // that holds the text and its NUL.
  EXPECT_EQ(get("s", "v", path, 4, &n), "<unchanged>");
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(get("s", "v", path, 2, &n), "a");
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(get("s", "v", path, 7, &n), "abcdef");
  EXPECT_EQ(n, 6u);
  // A quoted value needs room only for its text.
  EXPECT_EQ(get("s", "q", path, 4, &n), "abc");
  EXPECT_EQ(n, 3u);
  for (unsigned size : {0u, 1u}) {
    EXPECT_EQ(get("s", "v", path, size, &n), size ? "" : "<unchanged>");
    EXPECT_EQ(n, 0u) << size;
  }
  char buf[4] = "xyz";
  EXPECT_EQ(IniGetSection("s", buf, 1, path.c_str()), 0u);
  EXPECT_EQ(IniGetSectionNames(buf, 0, path.c_str()), 0u);
  EXPECT_STREQ(buf, "xyz");
}

TEST_F(Ini, IntegersRefuseWhatDoesNotFit) {
  std::string path = file("[n]\na=42\nb=-7x\nq=\"5\"\nbig=4294967296\n");
  EXPECT_EQ(IniGetInt("N", "a", -1, path.c_str()), 42);
  EXPECT_EQ(IniGetInt("n", "b", -1, path.c_str()), -7);
  // The integer read sees the raw value with its quotes, and conversion stops at the first one,
  // giving 0 and not the default.
  EXPECT_EQ(IniGetInt("n", "q", -1, path.c_str()), 0);
  // 4294967296 is 2 to the 32nd power: it fits long long but not int, so the default is returned.
  EXPECT_EQ(IniGetInt("n", "big", -1, path.c_str()), -1);
  EXPECT_EQ(IniGetInt("n", "none", -1, path.c_str()), -1);
  EXPECT_EQ(IniGetInt(nullptr, "a", -1, path.c_str()), -1);
}

TEST_F(Ini, SectionAndNameLists) {
  std::string path = file("[a]\nk=v\nkey=value\n[b]\n[c]\nx=1\n");
  char buf[64];
  unsigned n = IniGetSection("A", buf, sizeof buf, path.c_str());
  // "k=v" and its NUL take 4 bytes, "key=value" and its NUL 10; the closing NUL at index 14 is not
  // counted.
  EXPECT_EQ(n, 14u);
  EXPECT_EQ(joined(buf, n + 1), "k=v|key=value||");
  // "key=value" no longer fits: the entries so far stay, the list is closed.
  n = IniGetSection("a", buf, 8, path.c_str());
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(joined(buf, 5), "k=v||");
  // Exactly filled: the closing NUL has no room.
  n = IniGetSection("a", buf, 14, path.c_str());
  EXPECT_EQ(n, 12u);
  buf[0] = 'x';
  EXPECT_EQ(IniGetSection("b", buf, sizeof buf, path.c_str()), 0u);
  // A section without entries is found and gives a closed, empty list, while a missing section
  // leaves the buffer untouched; the result is 0 for both.
  EXPECT_EQ(buf[0], '\0');
  buf[0] = 'x';
  EXPECT_EQ(IniGetSection("missing", buf, sizeof buf, path.c_str()), 0u);
  EXPECT_EQ(buf[0], 'x');

  n = IniGetSectionNames(buf, sizeof buf, path.c_str());
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(joined(buf, n + 1), "a|b|c||");
  EXPECT_EQ(IniGetSectionNames(buf, 5, path.c_str()), 3u);
  EXPECT_EQ(IniGetSectionNames(buf, sizeof buf, (dir_ / "absent").c_str()), 0u);
}

TEST_F(Ini, CacheIsPerPathIgnoringCase) {
  std::string lower = file("[s]\nk=lower\n", "case.ini");
  std::string upper = dir_ / "CASE.INI";
  IniFileCacheLock();
  IniFile *a = IniFileCacheGet(lower.c_str());
  // The test never writes CASE.INI; the name matches through the cache, which finds the record
  // loaded for case.ini.
  EXPECT_EQ(IniFileCacheGet(upper.c_str()), a);
  EXPECT_EQ(IniFileCacheGet(nullptr), nullptr);
  IniFileCacheUnlock();
  EXPECT_EQ(get("s", "k", upper), "lower");

  // Changes by others show only after the path is dropped from the cache.
  write_file(lower, "[s]\nk=changed\n");
  EXPECT_EQ(get("s", "k", lower), "lower");
  // Three null names ask for the path to be dropped from the cache, here under its other spelling;
  // nothing is written.
  EXPECT_EQ(IniWriteString(nullptr, nullptr, nullptr, upper.c_str()), 1);
  EXPECT_EQ(get("s", "k", lower), "changed");
  IniFileCacheRemove(lower.c_str());
  write_file(lower, "[s]\nk=again\n");
  EXPECT_EQ(get("s", "k", lower), "again");

  std::string too_long(5000, 'x');
  EXPECT_EQ(get("s", "k", "/" + too_long), "<default>");
  EXPECT_EQ(IniWriteString("s", "k", "v", ("/" + too_long).c_str()), 0);
}

TEST_F(Ini, WriteStringReplacesAppendsAndCreates) {
  std::string path = file("[s]\nk=1\nK=2\nother=x\n[t]\na=b\n");
  ASSERT_EQ(IniWriteString("S", "k", "new", path.c_str()), 1);
  // Both spellings of the key get the new value but keep their own case, the header takes the
  // caller's spelling, and the whole file is rewritten with CR LF line ends.
  EXPECT_EQ(read_file(path), "[S]\r\nk=new\r\nK=new\r\nother=x\r\n[t]\r\na=b\r\n");
  ASSERT_EQ(IniWriteString("t", "added", "v", path.c_str()), 1);
  ASSERT_EQ(IniWriteString("u", "first", "1", path.c_str()), 1);
  EXPECT_EQ(read_file(path),
            "[S]\r\nk=new\r\nK=new\r\nother=x\r\n[t]\r\na=b\r\nadded=v\r\n[u]\r\nfirst=1\r\n");
  EXPECT_EQ(get("u", "first", path), "1");

  std::string fresh = dir_ / "fresh.ini";
  ASSERT_EQ(IniWriteString("n", "k", "v", fresh.c_str()), 1);
  EXPECT_EQ(read_file(fresh), "[n]\r\nk=v\r\n");
  EXPECT_EQ(get("n", "k", fresh), "v");

  EXPECT_EQ(IniWriteString("s", nullptr, "v", path.c_str()), 0);
  EXPECT_EQ(IniWriteString("s", "k", nullptr, path.c_str()), 0);
  // Line breaks would smuggle lines into the file.
  EXPECT_EQ(IniWriteString("s", "k", "v\r\n[evil]", path.c_str()), 0);
  EXPECT_EQ(IniWriteString("s\n", "k", "v", path.c_str()), 0);
  // A list beyond the work area is not written.
  std::string huge(40000, 'x');
  // The 40 000 characters exceed the 32 768-byte limit before the cached section is touched, so
  // the earlier value is still there.
  EXPECT_EQ(IniWriteString("s", "k", huge.c_str(), path.c_str()), 0);
  EXPECT_EQ(get("t", "added", path), "v");
}

TEST_F(Ini, AppendingASectionKeepsTheFileAsItIs) {
  std::string path = file("; preamble\n[a]\nk=v\n# trailing comment\n");
  // The literal's own final NUL follows the written one and so ends the list.
  ASSERT_EQ(IniWriteSection("b", "x=1\0y=2\0", path.c_str()), 1);
  // The old bytes stay as they were, LF line ends and lines that are no entries included; only the
  // new section is added with CR LF.
  EXPECT_EQ(read_file(path), "; preamble\n[a]\nk=v\n# trailing comment\n[b]\r\nx=1\r\ny=2\r\n");
  EXPECT_EQ(get("B", "y", path), "2");
}

TEST_F(Ini, WriteSectionReplacesTheFirstAndRemoves) {
  std::string path = file("[d]\nk=1\n[e]\nk=2\n[D]\nk=3\n");
  ASSERT_EQ(IniWriteSection("d", "n=new\0", path.c_str()), 1);
  EXPECT_EQ(read_file(path), "[d]\r\nn=new\r\n[e]\r\nk=2\r\n[D]\r\nk=3\r\n");
  EXPECT_EQ(get("d", "n", path), "new");
  EXPECT_EQ(get("d", "k", path), "<default>");

  std::string before = read_file(path);
  ASSERT_EQ(IniWriteSection("e", nullptr, path.c_str()), 1);
  std::string after = read_file(path);
  EXPECT_EQ(after, "[d]\r\nn=new\r\n[D]\r\nk=3\r\n");
  EXPECT_LT(after.size(), before.size());
  EXPECT_EQ(IniWriteSection("e", nullptr, path.c_str()), 0);

  EXPECT_EQ(IniWriteSection(nullptr, "a=1\0", path.c_str()), 0);
  EXPECT_EQ(IniWriteSection("d", "", path.c_str()), 0);
  EXPECT_EQ(IniWriteSection("d", "no equals\0", path.c_str()), 0);
  EXPECT_EQ(IniWriteSection("d", "a=1\nb=2\0", path.c_str()), 0);
  EXPECT_EQ(IniWriteSection("", "a=1\0", path.c_str()), 0);
  EXPECT_EQ(read_file(path), after);
}

TEST_F(Ini, LookupsAfterRemovalsAndAppendsFindEverySectionAndTheFirstOfDuplicates) {
  std::string text;
  for (int i = 0; i < 8; ++i) text += "[s" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
  text += "[\"S3\"]\nk=second 3\n";
  std::string path = file(text);
  EXPECT_EQ(get("s3", "k", path), "3");
  // Each removal moves the sections after it; each append comes last.
  ASSERT_EQ(IniWriteSection("s1", nullptr, path.c_str()), 1);
  // After s1 is gone the first s3 is at index 2 and "S3" at 7; removing s3 moves "S3" to 6 and
  // makes it the one that lookups find.
  ASSERT_EQ(IniWriteSection("s3", nullptr, path.c_str()), 1);
  ASSERT_EQ(IniWriteSection("s8", "k=8\0", path.c_str()), 1);
  ASSERT_EQ(IniWriteSection("S5", "k=new 5\0", path.c_str()), 1);
  const struct {
    const char *section;
    const char *value;
  } cases[] = {{"s0", "0"},       {"s1", "<default>"}, {"s2", "2"}, {"s3", "second 3"},
               {"s4", "4"},       {"s5", "new 5"},     {"s6", "6"}, {"s7", "7"},
               {"\"s8\"", "8"}, {"s9", "<default>"}};
  for (const auto &c : cases) EXPECT_EQ(get(c.section, "k", path), c.value) << c.section;
  ASSERT_EQ(IniWriteSection("s3", nullptr, path.c_str()), 1);
  EXPECT_EQ(get("s3", "k", path), "<default>");
  EXPECT_EQ(get("s8", "k", path), "8");
}

TEST_F(Ini, AFailedWriteDropsTheCachedFile) {
  std::string sub = dir_ / "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string path = sub + "/x.ini";
  write_file(path, "[s]\nk=on disk\n");
  EXPECT_EQ(get("s", "k", path), "on disk");
  // Removing the directory makes the rewrite fail.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  EXPECT_EQ(IniWriteString("s", "k", "v", path.c_str()), 0);
  // The new value was put into the cached record before saving failed. With the record dropped,
  // this read goes back to the disk, where the file no longer exists.
  EXPECT_EQ(get("s", "k", path), "<default>") << "the failed write stayed in the cache";
}

// The process's peak resident size in KiB, after resetting it to the
// current one when asked.
long peak_kib(bool reset) {
  // The temporary stream is closed at the end of this statement, so the reset has taken effect
  // before the status is read.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(Ini, LinesOfAnyLengthParseInMemoryInProportionToTheFile) {
  const std::string long_value(1 << 20, 'v');
  const std::string long_plain(1 << 20, 'x');
  const std::string path = file("[long]\n" + long_plain + "\nk=" + long_value + "\n[next]\nk=2\n");
  {
    IniFile ini(path.c_str());
    ASSERT_TRUE(ini.IsLoaded());
    EXPECT_EQ(ini.SectionCount(), 2);
    EXPECT_EQ(ini.EntryCount(0), 1);
    EXPECT_EQ(ini.GetValue("long", "k"), long_value);
    EXPECT_STREQ(ini.GetValue("next", "k"), "2");
  }

  // Short lines that are neither headers nor entries cost nothing each.
  constexpr size_t kLines = 8 << 20;
  std::string text = "a=before\n[s]\n";
  text.reserve(2 * kLines + 64);
  for (size_t i = 0; i < kLines; ++i) text += "a\n";
  text += "k=last\n[t]\n=\n";
  const std::string many = file(text, "many.ini");
  // What holding the text costs this process, measured as the parse is: its
  // size without a sanitizer, and under one also the sanitizer's shadow and
  // its allocator's share. The block stays, so that the parse cannot reuse
  // its pages.
  long before = peak_kib(true);
  ASSERT_GT(before, 0);
  const std::unique_ptr<char[]> held(new char[text.size() + 1]);
  ASSERT_TRUE(std::ifstream(many).read(held.get(), static_cast<std::streamsize>(text.size())));
  const long text_kib = peak_kib(false) - before;
  // The block must show up in the peak at its full size, otherwise the limit below would mean
  // nothing.
  ASSERT_GE(static_cast<size_t>(text_kib) * 1024, text.size());

  // Reset again, so that only the parse raises the peak; the held block is part of the starting
  // value.
  before = peak_kib(true);
  IniFile ini(many.c_str());
  const long grown_kib = peak_kib(false) - before;
  ASSERT_TRUE(ini.IsLoaded());
  EXPECT_EQ(ini.SectionCount(), 2);
  EXPECT_EQ(ini.EntryCount(0), 1);
  EXPECT_STREQ(ini.GetValue("s", "k"), "last");
  EXPECT_STREQ(ini.GetValue("s", "a"), nullptr);
  EXPECT_STREQ(ini.EntryKey(1, 0), "");
  // Less than twice what the text takes: without a sanitizer, twice the
  // file. A pointer per line alone would be four times the file, which a
  // sanitizer weighs as it weighs the text.
  EXPECT_LT(grown_kib, 2 * text_kib) << grown_kib << " KiB for a text that takes " << text_kib
                                     << " KiB, " << text.size() / 1024 << " KiB without a sanitizer";
}

TEST(IniNames, HashAndCompareIgnoreCaseAndQuotes) {
  struct Case {
    const char *a;
    const char *b;
    bool equal;
  } cases[] = {
      {"Server", "SERVER", true},
      {"\"Server\"", "server", true},
      {"server", "\"SERVER\"", true},
      {"Server", "Servers", false},
      {"Servers", "Server", false},
      {"", "", true},
      {"a", "b", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(IniNameEquals(c.a, IniNameHash(c.a), c.b, IniNameHash(c.b)), c.equal)
        << c.a << " / " << c.b;
  // CRC-32 of "SERVER".
  EXPECT_EQ(IniNameHash("server"), 0xAA951270u);
  // Quotes are skipped wherever they stand, not just around the name.
  EXPECT_EQ(IniNameHash("\"ser\"ver"), IniNameHash("SERVER"));
}

}  // namespace
