// Canonical paths over a temporary tree with links, missing tails and
// relative paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon/auth/local_accounts.h"
#include "platform/proc/event_capture_testutil.h"

namespace {

// Checks path resolution against a fresh temporary tree for each test: a directory "real" holding
// "file", and "link" pointing at that directory. Expected paths are built from the tree's root,
// and an event capture alive during the calls counts what they report. Returned texts are heap
// memory, so they are copied into a string and freed, with null turned into "<null>" to be
// comparable like a path.
std::string take(char *text) {
  std::string s = text ? text : "<null>";
  free(text);
  return s;
}

class CanonicalPath : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/canonical_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Expected results are this root plus a suffix, so it must hold no links itself; with /tmp a
    // link they would not match the resolved paths.
    root = std::filesystem::canonical(tmpl).string();
    ASSERT_EQ(mkdir((root + "/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
    FILE *f = fopen((root + "/real/file").c_str(), "w");
    fclose(f);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::string root;
};

TEST_F(CanonicalPath, RealpathModes) {
  EventCapture events;
  EXPECT_EQ(take(path_realpath_logged((root + "/link/./file").c_str(), REALPATH_REPORT_ALL)),
            root + "/real/file");
  EXPECT_TRUE(events.Ids().empty());

  const std::string missing = root + "/link/none";
  const struct {
    int mode;
    const char *want;  // null: the missing path itself
    size_t events;
  } rows[] = {{REALPATH_REPORT_ALL, nullptr, 1},
              {REALPATH_NULL_IF_MISSING, "<null>", 0},
              {REALPATH_KEEP_IF_MISSING, nullptr, 0}};
  for (const auto &r : rows) {
    EventCapture per_mode;
    EXPECT_EQ(take(path_realpath_logged(missing.c_str(), r.mode)), r.want ? r.want : missing);
    EXPECT_EQ(per_mode.Count(0x151000BF), r.events) << r.mode;
  }
  // Not a directory in the middle: reported in every mode.
  EventCapture not_dir;
  EXPECT_EQ(take(path_realpath_logged((root + "/real/file/x").c_str(), REALPATH_NULL_IF_MISSING)),
            "<null>");
  EXPECT_EQ(not_dir.Count(0x151000BF), 1u);
}

TEST_F(CanonicalPath, PrefixOfPathsWithMissingTails) {
  EventCapture events;
  const struct {
    std::string in, want;
  } rows[] = {
      {root + "/link/file", root + "/real/file"},
      {root + "/link/new/deeper", root + "/real/new/deeper"},
      {root + "/link/../link/new", root + "/real/new"},
      {root + "/none/a/b", root + "/none/a/b"},
      {"", ""},
      {"missing-first/second", "missing-first/second"},  // relative, nothing exists
  };
  for (const auto &r : rows) EXPECT_EQ(take(path_canonical_prefix(r.in.c_str())), r.want) << r.in;

  // A relative path whose first component exists comes out absolute, because realpath resolves the
  // prefix "link" against the working directory. The later move to / leaves the tree before
  // TearDown removes it.
  ASSERT_EQ(chdir(root.c_str()), 0);
  EXPECT_EQ(take(path_canonical_prefix("link/new/x")), root + "/real/new/x");
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_TRUE(events.Ids().empty());
}

}  // namespace
