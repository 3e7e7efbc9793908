// The sysconfig files: untouched lines come back byte for byte, changed
// keys as KEY="value", refused values change nothing, and a failed save
// leaves the file as it was.
#include "syscon/sysconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/event_log.h"

namespace {

// Exercises the sysconfig reader and writer on in-memory text and on real files in a throwaway
// directory. The parse test checks one line at a time, while the write test takes a file through
// load, edit, save and a fresh read from disk. The refusal test shows that a rejected key or value
// leaves the list alone, and the last test that a failed save leaves the file alone. Each test
// frees its list, and the files vanish with the TempDir that made them.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns a fresh directory for one test and removes it with its contents at scope end, also when an
// ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a literal pointer.
    char pattern[] = "/tmp/sysconfig-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(const std::string &name, const std::string &text) {
    std::string file = path + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::string path;
};

struct ParseCase {
  const char *line;
  const char *key;
  const char *value;
};

TEST(Sysconfig, ReadsKeysAndValuesAsTheShellWouldShowThem) {
  event_log_init_quiet();
  // Quotes are stripped even when they do not match, and only the first equals sign splits, so
  // "TWO==x" gives "=x". Lines that are no assignment still become entries, with the whole line as
  // key and an empty value.
  const ParseCase cases[] = {
      {"BOOTPROTO=dhcp\n", "BOOTPROTO", "dhcp"},
      {"IPADDR='10.0.0.1'\n", "IPADDR", "10.0.0.1"},
      {"NAME=\"mixed'\n", "NAME", "mixed"},
      {"   LEADING=yes\n", "LEADING", "yes"},
      {"word\n", "word", ""},
      {"# a comment\n", "# a comment", ""},
      {"\n", "", ""},
      {"EMPTY=\n", "EMPTY", ""},
      {"TWO==x\n", "TWO", "=x"},
      {"LAST=no-newline", "LAST", "no-newline"},
  };
  for (const ParseCase &c : cases) {
    sysconfig_list *list = sysconfig_parse(c.line);
    // The size is asserted before the entry is indexed, as an empty list would make the next lines
    // read out of bounds.
    ASSERT_EQ(list->size(), 1u) << c.line;
    EXPECT_EQ((*list)[0].key, c.key) << c.line;
    EXPECT_EQ((*list)[0].value, c.value) << c.line;
    sysconfig_free(list);
  }
}

TEST(Sysconfig, WritesUntouchedLinesBackByteForByteAndChangedKeysQuoted) {
  TempDir dir;
  // The last line has no line feed on purpose: the unchanged text must not gain one, but the
  // appended GATEWAY needs it.
  const std::string text =
      "# network settings\n\n  DEVICE=eth0\nBOOTPROTO='static'\nIPADDR=10.0.0.1 # old\n"
      "ONBOOT=yes";
  const std::string path = dir.File("ifcfg-eth0", text);
  chmod(path.c_str(), 0644);
  sysconfig_list *list = sysconfig_load(path.c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(sysconfig_text(*list), text) << "nothing changed: the same bytes";

  // Setting the value the entry already has counts as success without marking a change, so the
  // single quotes around static survive in the saved file.
  EXPECT_TRUE(sysconfig_set(list, "BOOTPROTO", "static")) << "the same value";
  // A changed line is rebuilt from key and value, so its trailing "# old" is gone from the
  // expected text.
  EXPECT_TRUE(sysconfig_set(list, "IPADDR", "10.0.0.2"));
  EXPECT_TRUE(sysconfig_set(list, "GATEWAY", "10.0.0.254"));
  sysconfig_remove(list, "DEVICE");
  sysconfig_remove(list, "NOT_THERE");
  ASSERT_TRUE(sysconfig_save(path.c_str(), *list));
  EXPECT_EQ(read_file(path),
            "# network settings\n\nBOOTPROTO='static'\nIPADDR=\"10.0.0.2\"\nONBOOT=yes\n"
            "GATEWAY=\"10.0.0.254\"\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode must outlive the replacement by a temporary file; the mask drops the file type bits
  // from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_STREQ(sysconfig_get(list, "GATEWAY")->value.c_str(), "10.0.0.254");
  EXPECT_EQ(sysconfig_get(list, "DEVICE"), nullptr);
  sysconfig_free(list);
}

TEST(Sysconfig, RefusesWhatTheSourcingShellWouldRunOrSplit) {
  const char *const refused_values[] = {"a\"b", "back\\slash", "$(reboot)", "`id`", "two\nlines",
                                        "cr\r"};
  const char *const refused_keys[] = {"", "1ST", "A-B", "A B", "X;Y"};
  sysconfig_list *list = sysconfig_parse("HOSTNAME=old\n");
  // Each value is tried on a present key and on a new one, since replacing and appending must both
  // refuse it.
  for (const char *value : refused_values) {
    EXPECT_FALSE(sysconfig_set(list, "HOSTNAME", value)) << value;
    EXPECT_FALSE(sysconfig_set(list, "NEW", value)) << value;
  }
  for (const char *key : refused_keys) EXPECT_FALSE(sysconfig_set(list, key, "v")) << key;
  EXPECT_EQ(sysconfig_text(*list), "HOSTNAME=old\n");
  // Single quotes and blanks are literal inside double quotes, so they are accepted.
  EXPECT_TRUE(sysconfig_set(list, "HOSTNAME", "host-1.example 'quoted' ok"));
  EXPECT_EQ(sysconfig_text(*list), "HOSTNAME=\"host-1.example 'quoted' ok\"\n");
  sysconfig_free(list);
}

TEST(Sysconfig, AFailedSaveLeavesTheFileAndAMissingFileReadsAsNone) {
  event_log_init_quiet();
  TempDir dir;
  const std::string path = dir.File("network", "NETWORKING=yes\n");
  sysconfig_list *list = sysconfig_load(path.c_str());
  ASSERT_NE(list, nullptr);
  // The list now differs from the file, so a save that went through by mistake would show up as a
  // changed file.
  sysconfig_set(list, "NETWORKING", "no");
  const std::string missing_dir = dir.path + "/missing/network";
  EXPECT_FALSE(sysconfig_save(missing_dir.c_str(), *list));
  chmod(dir.path.c_str(), 0555);
  // Root may write to a directory without write permission, so the save would succeed there and
  // the check is left out.
  if (geteuid() != 0) {
    EXPECT_FALSE(sysconfig_save(path.c_str(), *list));
    EXPECT_EQ(read_file(path), "NETWORKING=yes\n");
  }
  // Write permission has to come back, or the TempDir destructor could not delete the file inside.
  chmod(dir.path.c_str(), 0755);
  EXPECT_EQ(sysconfig_load((dir.path + "/absent").c_str()), nullptr);
  sysconfig_free(list);
}

}  // namespace
