/*
 * Writes small files into a temporary directory and checks lookups, lists and section replacement
 * by name. The lookups share one file whose section name occurs twice in different case, so they
 * show that both parts are treated as one section. The write test adds an unparsable line to the
 * same text and compares the whole file afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/kv_file.h"
#include "platform/qor_file_testutil.h"

namespace {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

// The top key lies before any header and so belongs to no section. Port and Size are stored as
// longs, 80 and 4096, and come back in decimal.
const char kFile[] =
    "top=1\n"
    "[Net]\n"
    "Port=0x50\n"
    "Host = example\n"
    "Secure=yes\n"
    "[Disk]\n"
    "Size=4k\n"
    "[net]\n"
    "Extra=9\n";

// A NUL-separated list as "a|b|c".
std::string joined(const char *list, size_t bytes) {
  std::string out;
  // Leaves out the last two bytes, the NUL of the final entry and the one that closes the list.
  for (size_t i = 0; i + 2 < bytes; ++i) out += list[i] ? list[i] : '|';
  return out;
}

TEST(KvSections, LookupsByNameIgnoringCase) {
  TempDir dir;
  std::string path = dir / "f.txt";
  write_file(path, kFile);
  EXPECT_EQ(cfg_get_long("NET", "port", -1, path.c_str()), 80);
  EXPECT_EQ(cfg_get_long("net", "extra", -1, path.c_str()), 9) << "both [Net] and [net] match";
  EXPECT_EQ(cfg_get_long("Net", "Host", -1, path.c_str()), -1) << "not a long";
  EXPECT_EQ(cfg_get_long("Net", "missing", -1, path.c_str()), -1);
  EXPECT_EQ(cfg_get_long("Net", "Port", -1, (dir / "absent").c_str()), -1);

  char out[64];
  struct Case {
    const char *section;
    const char *key;
    const char *expected;
  } values[] = {
      {"net", "HOST", "example"}, {"Net", "Secure", "yes"}, {"Disk", "size", "4096"},
      {"Disk", "none", "dflt"},   {"None", "x", "dflt"},
  };
  for (const Case &c : values) {
    size_t n = cfg_get_value(c.section, c.key, "dflt", out, sizeof out, path.c_str());
    EXPECT_STREQ(out, c.expected) << c.key;
    EXPECT_EQ(n, strlen(c.expected));
  }

  size_t n = cfg_get_value(nullptr, nullptr, "", out, sizeof out, path.c_str());
  EXPECT_EQ(joined(out, n), "Net|Disk|net");
  n = cfg_get_value("Net", nullptr, "", out, sizeof out, path.c_str());
  EXPECT_EQ(joined(out, n), "Port|Host|Secure|Extra");
  // Lists stop before an entry that would not leave room for the closing NUL.
  n = cfg_get_value(nullptr, nullptr, "", out, 10, path.c_str());
  // Net and Disk take 4 and 5 bytes with their NULs, which leaves the tenth byte for the closing
  // NUL.
  EXPECT_EQ(joined(out, n), "Net|Disk");

  n = cfg_get_section("net", out, sizeof out, path.c_str());
  EXPECT_EQ(joined(out, n), "Port=80|Host=example|Secure=yes|Extra=9");
  n = cfg_get_section("net", out, 16, path.c_str());
  EXPECT_EQ(joined(out, n), "Port=80");
  EXPECT_EQ(cfg_get_section("net", out, sizeof out, (dir / "absent").c_str()), 0u);
}

TEST(KvSections, WriteReplacesTheSectionAndKeepsTheRest) {
  TempDir dir;
  std::string path = dir / "f.txt";
  std::string text = kFile;
  // The odd line lands at the end of [Disk], outside the replaced section, so it must survive.
  text.insert(text.find("[net]"), "odd line\n");
  write_file(path, text);
  // The literal's own terminator follows the last \0 and forms the empty text that ends the list.
  ASSERT_EQ(cfg_write_section("NET", "a=1\0b=two\0", path.c_str()), 1);
  EXPECT_EQ(read_file(path),
            "top=1\n"
            "[Disk]\n"
            "Size=4096\n"
            "odd line\n"
            "[NET]\n"
            "a=1\n"
            "b=two\n");
  std::string fresh = dir / "fresh.txt";
  ASSERT_EQ(cfg_write_section("S", "k=v\0", fresh.c_str()), 1);
  EXPECT_EQ(read_file(fresh), "[S]\nk=v\n");
  // Opening this path also fails with ENOENT, which counts as an empty file, so the 0 comes from
  // the replacing step.
  EXPECT_EQ(cfg_write_section("S", "k=v\0", (dir / "no/dir").c_str()), 0);
}

}  // namespace
