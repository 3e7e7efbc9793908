// The clean-up's path builders over a made-up install-directory record.
#include "daemon/protect/component_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/install_paths.h"

namespace {

// Runs both builders against an install-directory record owned by the fixture. SetUp points the
// global ug_install_dirs at dirs_ and TearDown restores the saved pointer, so nothing refers to
// the fixture after a test. Dirs must run before a builder is called, since dirs_ starts out with
// empty slots.
class ComponentPaths : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = ug_install_dirs;
    ug_install_dirs = &dirs_;
  }
  void TearDown() override { ug_install_dirs = saved_; }
  void Dirs(const char *sbin, const char *var_lib) {
    // The slots point into these member strings, so the copies must outlive the builder call, and
    // both slots are set again because an assignment may move a string's storage.
    sbin_ = sbin;
    var_lib_ = var_lib;
    dirs_.slot[INSTALL_DIR_SBIN] = sbin_.data();
    dirs_.slot[INSTALL_DIR_EBASE] = var_lib_.data();
  }

  install_dirs dirs_{};
  install_dirs *saved_ = nullptr;
  std::string sbin_, var_lib_;
};

TEST_F(ComponentPaths, Cases) {
  using Builder = const char *(*)(const char *, char *, int);
  struct Case {
    const char *label;
    Builder build;
    const char *sbin;
    const char *var_lib;
    const char *name;
    int size;
    const char *path;
  };
  // Sizes include the terminating NUL: with size 8 "/sbin/trov_scan" keeps the 7 characters
  // "/sbin/t", while "/v/ab" has 5 and just fits in 6.
  const Case cases[] = {
      {"a program", sbin_program_path, "/r/opt/zorv/trov/sbin", "/v", "scan", 4095,
       "/r/opt/zorv/trov/sbin/trov_scan"},
      {"a module file", var_lib_file_path, "/s", "/var/opt/zorv/trov/lib", "zm020_32.dat", 4095,
       "/var/opt/zorv/trov/lib/zm020_32.dat"},
      {"a directory ending in a slash keeps it", sbin_program_path, "/s/", "/v/", "scan", 64,
       "/s//trov_scan"},
      {"a directory ending in a slash keeps it", var_lib_file_path, "/s/", "/v/", "zm019_32.dat",
       64, "/v//zm019_32.dat"},
      {"an empty name", sbin_program_path, "/s", "/v", "", 64, "/s/trov_"},
      {"an empty name", var_lib_file_path, "/s", "/v", "", 64, "/v/"},
      {"cut to size - 1", sbin_program_path, "/sbin", "/v", "scan", 8, "/sbin/t"},
      {"cut to size - 1", var_lib_file_path, "/s", "/var/lib", "zm021_32.dat", 12, "/var/lib/zm"},
      {"exactly fitting", var_lib_file_path, "/s", "/v", "ab", 6, "/v/ab"},
      {"size 1", sbin_program_path, "/s", "/v", "scan", 1, ""},
      {"size 1", var_lib_file_path, "/s", "/v", "zm019_32.dat", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.label) + ": " + c.name);
    Dirs(c.sbin, c.var_lib);
    char buf[4096];
    // The filler makes a write past size visible. The largest size, 4095, still leaves buf[4095]
    // as a byte to check.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(c.build(c.name, buf, c.size), buf);
    EXPECT_STREQ(buf, c.path);
    // Nothing written beyond size.
    EXPECT_EQ(buf[c.size], 'x');
  }
}

// The longest slots and the longest names always fit the clean-up's buffer.
TEST_F(ComponentPaths, LongestSlotsFitTheCleanUpBuffer) {
  // The longer result is 1023 + 13 = 1036 characters plus the NUL, well within 4095.
  const std::string longest(1023, 'd');
  Dirs(longest.c_str(), longest.c_str());
  char buf[4095];
  EXPECT_EQ(std::string(sbin_program_path("scan", buf, sizeof buf)), longest + "/trov_scan");
  EXPECT_EQ(std::string(var_lib_file_path("zm021_32.dat", buf, sizeof buf)),
            longest + "/zm021_32.dat");
}

}  // namespace
