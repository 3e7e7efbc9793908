// Which entries of a folder the guest directory walk visits: a table of
// names and kinds over a temporary tree.
#include "daemon/mgmt/guest_dir_walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class Kind { kDirectory, kFile, kLinkToDirectory };

// Stores a copy, because the name is valid only during the callback.
void collect(void *user, const char *, const char *name) {
  static_cast<std::vector<std::string> *>(user)->push_back(name);
}

// Builds one entry per row, walks the folder and compares the names seen with the rows marked
// visited. The names ending in "abc" and "abcde" have 35 and 37 characters, and the one ending in
// "abcg" has the right length but a letter that is not hexadecimal.
TEST(GuestDirWalk, OnlyRealDirectoriesNamedAsAGuestsUuid) {
  const struct Case {
    const char *name;
    Kind kind;
    bool visited;
  } cases[] = {
      {"564d1234-abcd-0000-0000-00000000abcd", Kind::kDirectory, true},
      {"564D1234-abCD-0000-0000-00000000ABcd", Kind::kDirectory, true},
      {"00000000-0000-0000-0000-000000000000", Kind::kDirectory, false},
      {"564d1234-abcd-0000-0000-00000000abc", Kind::kDirectory, false},
      {"564d1234-abcd-0000-0000-00000000abcde", Kind::kDirectory, false},
      {"564d1234-abcd-0000-0000-00000000abcg", Kind::kDirectory, false},
      {"564d1234abcd-0-0000-0000-00000000abcd", Kind::kDirectory, false},
      {"------------------------------------", Kind::kDirectory, true},
      {"564d1234-abcd-0000-0000-0000000000ff", Kind::kFile, false},
      {"564d1234-abcd-0000-0000-0000000000ee", Kind::kLinkToDirectory, false},
      {"logs", Kind::kDirectory, false},
  };
  // mkdtemp writes the generated name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/guest_dir_walk.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root(pattern);
  // The link row points here. The name "target" is itself no UUID, so this directory does not show
  // up among the visited ones.
  fs::create_directory(root / "target");
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    const fs::path path = root / c.name;
    switch (c.kind) {
      case Kind::kDirectory:
        fs::create_directory(path);
        break;
      case Kind::kFile:
        std::ofstream(path.string()) << "x";
        break;
      case Kind::kLinkToDirectory:
        fs::create_directory_symlink(root / "target", path);
        break;
    }
    if (c.visited) expected.push_back(c.name);
  }
  std::vector<std::string> visited;
  guest_dir_walk(nullptr, root.c_str(), collect, &visited);
  // readdir gives no particular order, so both lists are sorted before they are compared.
  std::sort(visited.begin(), visited.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(visited, expected);

  // Emptied first, so that a name found afterwards could come only from the walk of the absent
  // folder.
  visited.clear();
  guest_dir_walk(nullptr, (root / "absent").c_str(), collect, &visited);
  EXPECT_TRUE(visited.empty());
  fs::remove_all(root);
}

}  // namespace
