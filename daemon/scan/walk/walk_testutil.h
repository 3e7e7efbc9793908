// A temporary directory tree for the walker's tests: directories, files
// and symbolic links made by relative name, removed with everything in it.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace walk_test {

class TempTree {
 public:
  TempTree() {
    char name[] = "/tmp/walk_test.XXXXXX";
    if (mkdtemp(name)) {
      char canonical[PATH_MAX];
      root_ = realpath(name, canonical) ? canonical : name;
    }
  }
  ~TempTree() {
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }
  TempTree(const TempTree &) = delete;
  TempTree &operator=(const TempTree &) = delete;

  // The canonical path of the tree, or below it.
  std::string Path(const std::string &relative = "") const {
    return relative.empty() ? root_ : root_ + "/" + relative;
  }
  void Dir(const std::string &relative) const {
    std::filesystem::create_directories(Path(relative));
  }
  void File(const std::string &relative, const std::string &bytes = "clean contents") const {
    FILE *f = fopen(Path(relative).c_str(), "wb");
    ASSERT_NE(f, nullptr) << relative;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  void Link(const std::string &relative, const std::string &target) const {
    ASSERT_EQ(symlink(target.c_str(), Path(relative).c_str()), 0) << relative;
  }
  // The names of a directory in the order it lists them.
  std::vector<std::string> ListOrder(const std::string &relative) const {
    std::vector<std::string> names;
    if (DIR *dir = opendir(Path(relative).c_str())) {
      while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    return names;
  }

 private:
  std::string root_;
};

}  // namespace walk_test
