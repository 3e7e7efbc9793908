// The directory tree on its own: argument checks of opening a level, node
// states under a depth limit (first visits, revisits at a shallower level,
// pruning, exclusion), and the trace lines and tree dumps against goldens.
#include "daemon/scan/walk/directory_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/lasterr.h"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string dump(struct_directory_tree *tree) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  DirectoryTreeDump(tree, out);
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

// The trace's running numbers count over the process: each line kind is
// renumbered from 1.
std::string renumber(const std::string &trace) {
  std::map<std::string, int> first;
  std::istringstream in(trace);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    size_t digits = 0;
    while (digits < line.size() && isdigit(static_cast<unsigned char>(line[digits]))) digits++;
    if (digits > 0 && digits < line.size()) {
      const std::string rest = line.substr(digits);
      const std::string kind = rest.compare(0, 5, " OPEN") == 0    ? "open"
                               : rest.compare(0, 6, " CLOSE") == 0 ? "close"
                                                                  : "check";
      const int number = std::stoi(line.substr(0, digits));
      if (!first.count(kind)) first[kind] = number;
      line = std::to_string(number - first[kind] + 1) + rest;
    }
    out += line + "\n";
  }
  return out;
}

class TraceFile : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/directory_tree_trace.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { unlink(path_.c_str()); }
  void ExpectGolden(const std::string &golden) {
    const std::string got = renumber(read_file(path_));
    const std::string expected = read_file(std::string(WALK_TEST_GOLDEN_DIR) + "/" + golden);
    EXPECT_EQ(got, expected) << "trace of " << golden << ":\n" << got;
  }
  std::string path_;
};

struct Open {
  int rc;
  bool open;
  bool first;
  bool operator==(const Open &other) const {
    return rc == other.rc && open == other.open && first == other.first;
  }
};
std::ostream &operator<<(std::ostream &out, const Open &o) {
  return out << "{" << o.rc << ", " << o.open << ", " << o.first << "}";
}

Open open_level(struct_directory_tree *tree, const char *path, bool relative = false) {
  Open result{0, true, true};
  result.rc = DirectoryTreeOpenLevel(tree, path, relative, &result.open, &result.first);
  return result;
}

TEST(DirectoryTree, OpenLevelRefusesBadArguments) {
  struct_directory_tree *tree = DirectoryTreeNew(nullptr, 0, nullptr, 0);
  ASSERT_NE(tree, nullptr);
  struct Case {
    const char *path;
    bool relative;
    int rc;
  };
  const Case cases[] = {
      {"", false, -1},   {"", true, -1},  {"r/a", false, -1},
      {"/r", true, -1},  {"a", true, -3},
  };
  for (const Case &c : cases) {
    qor_lasterr_set_code(0);
    EXPECT_EQ(open_level(tree, c.path, c.relative), (Open{c.rc, false, false})) << c.path;
    EXPECT_EQ(qor_lasterr_code(), QOR_E_INVALID_ARG) << c.path;
  }
  EXPECT_EQ(open_level(nullptr, "/r"), (Open{-2, false, false}));
  bool open = true;
  EXPECT_EQ(DirectoryTreeOpenLevel(tree, "/r", false, &open, nullptr), -2);
  EXPECT_FALSE(open);

  // Relative paths start at the open directory on top.
  EXPECT_EQ(open_level(tree, "//r//"), (Open{0, true, true}));
  EXPECT_EQ(open_level(tree, "a/b", true), (Open{0, true, true}));
  EXPECT_EQ(dump(tree), "I   /\n+-S(1) r\n    +-I   a\n        +-S(2) b\n");
  DirectoryTreeCloseLastLevel(tree);
  DirectoryTreeCloseLastLevel(tree);
  DirectoryTreeCloseLastLevel(tree);  // an empty stack: nothing
  // b stays below a, which was never opened itself.
  EXPECT_EQ(dump(tree), "I   /\n+-D(1-INF) r\n    +-I   a\n        +-D(2-INF) b\n");
  DirectoryTreeFree(tree);
}

TEST(DirectoryTree, WithoutALimitADoneDirectoryIsNotWalkedAgain) {
  struct_directory_tree *tree = DirectoryTreeNew("/", 0, nullptr, 0);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(open_level(tree, "/r"), (Open{0, true, true}));
  EXPECT_EQ(open_level(tree, "/r/a"), (Open{0, true, true}));
  EXPECT_TRUE(DirectoryTreeCheckFile(tree, "/r/a/f"));
  EXPECT_EQ(open_level(tree, "/r"), (Open{0, false, false}));  // a loop back to r
  DirectoryTreeCloseLastLevel(tree);
  EXPECT_EQ(open_level(tree, "/r/b"), (Open{0, true, true}));
  EXPECT_EQ(open_level(tree, "/r/a"), (Open{0, false, false}));  // a second link to a
  EXPECT_FALSE(DirectoryTreeCheckFile(tree, "/r/a/f"));
  EXPECT_FALSE(DirectoryTreeCheckFile(tree, "/r/a/deeper/f"));
  EXPECT_TRUE(DirectoryTreeCheckFile(tree, "/r/c/f"));
  EXPECT_TRUE(DirectoryTreeCheckFile(tree, "/elsewhere/f"));
  DirectoryTreeCloseLastLevel(tree);
  DirectoryTreeCloseLastLevel(tree);
  // r is done, its done leaves pruned.
  EXPECT_EQ(dump(tree), "I   /\n+-D(1-INF) r\n");
  EXPECT_FALSE(DirectoryTreeCheckFile(tree, "/r/a/f"));
  DirectoryTreeFree(tree);
}

TEST_F(TraceFile, DepthLimitTwo) {
  struct_directory_tree *tree = DirectoryTreeNew("/", 2, path_.c_str(), 1 | 4 | 16 | 32);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(open_level(tree, "/r"), (Open{0, true, true}));
  EXPECT_EQ(open_level(tree, "/r/a"), (Open{0, true, true}));
  EXPECT_EQ(open_level(tree, "/r/a/b"), (Open{0, false, false}));  // level 3: past the limit
  EXPECT_TRUE(DirectoryTreeCheckFile(tree, "/r/a/f"));
  DirectoryTreeCloseLastLevel(tree);
  DirectoryTreeExcludePath(tree, "/r/x");
  EXPECT_EQ(open_level(tree, "/r/x"), (Open{0, false, false}));
  EXPECT_FALSE(DirectoryTreeCheckFile(tree, "/r/x/g"));
  EXPECT_EQ(open_level(tree, "/r/c"), (Open{0, true, true}));
  EXPECT_EQ(open_level(tree, "/r/a"), (Open{0, false, false}));  // level 3 again
  DirectoryTreeCloseLastLevel(tree);
  EXPECT_EQ(dump(tree), "I   /\n+-S(1) r\n    +-D(2) a\n    +-E   x\n    +-D(2) c\n");
  DirectoryTreeCloseLastLevel(tree);
  DirectoryTreeFree(tree);
  ExpectGolden("tree_depth_limit_two.txt");
}

TEST_F(TraceFile, DepthLimitThreeReopensAtAShallowerLevel) {
  struct_directory_tree *tree = DirectoryTreeNew("/", 3, path_.c_str(), 63);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(open_level(tree, "/r"), (Open{0, true, true}));
  EXPECT_EQ(open_level(tree, "/r/z"), (Open{0, true, true}));
  EXPECT_EQ(open_level(tree, "/r/a"), (Open{0, true, true}));  // reached at level 3 first
  DirectoryTreeCloseLastLevel(tree);
  DirectoryTreeCloseLastLevel(tree);
  // z was walked at level 2 with one level below it: whatever lay in z
  // was read at level 3, so z/a reached at level 2 reads only one more.
  EXPECT_EQ(open_level(tree, "/r/z/a"), (Open{0, true, false}));
  DirectoryTreeCloseLastLevel(tree);
  // a, walked at level 3 without subdirectories, now at level 2: open
  // again to read one more level, its files not scanned again.
  EXPECT_EQ(open_level(tree, "/r/a"), (Open{0, true, false}));
  EXPECT_EQ(open_level(tree, "/r/a/b"), (Open{0, true, true}));
  EXPECT_TRUE(DirectoryTreeCheckFile(tree, "/r/a/b/f"));
  DirectoryTreeCloseLastLevel(tree);
  DirectoryTreeCloseLastLevel(tree);
  EXPECT_FALSE(DirectoryTreeCheckFile(tree, "/r/a/f"));
  // b, pruned after its walk at level 3, is remembered through a's depth:
  // at level 2 it is opened for the level below, not for its files.
  EXPECT_EQ(open_level(tree, "/r/a/b"), (Open{0, true, false}));
  DirectoryTreeCloseLastLevel(tree);
  DirectoryTreeCloseLastLevel(tree);
  DirectoryTreeFree(tree);
  ExpectGolden("tree_depth_limit_three.txt");
}

TEST(DirectoryTree, TraceFileThatCannotBeOpened) {
  EXPECT_EQ(DirectoryTreeNew("/", 0, "/nonexistent-dir/trace", 63), nullptr);
}

}  // namespace
