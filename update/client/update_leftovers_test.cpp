// The version-file temporaries of cut downloads go at the client's start;
// the version files themselves and other names stay.
#include "update/client/update_leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "update/client/package_testutil.h"

namespace {

namespace fs = std::filesystem;

// Fills a folder with matching and near-matching names, runs the clean-up and checks both the
// names returned and the names left.
TEST(UpdateLeftovers, OnlyTheTemporariesOfCutVersionDownloadsGo) {
  update_test::TempDir dir;
  const std::string folder = dir.file("updfiles") + "/";
  fs::create_directories(folder);
  const std::vector<std::string> cut = {"upd0000.ver", "updA7F3.ver"};
  // Each name misses the pattern in one way, such as lower-case hex digits, another ending, five
  // digits or letters beyond F.
  const std::vector<std::string> kept = {"upd.ver", "lastupd.ver", "updpcu.ver", "upda7f3.ver",
                                         "upd00A7.zup", "upd12345.ver", "updXYZW.ver"};
  for (const std::string &name : cut) update_test::write_text(folder + name, "cut");
  for (const std::string &name : kept) update_test::write_text(folder + name, "kept");
  // The name matches, but this is a directory, which the removal does not take, so it is neither
  // reported nor gone.
  fs::create_directories(folder + "upd0001.ver");

  const std::vector<std::string> removed = upd_remove_cut_version_files(folder);
  // Compared as sets because directory listings come in no fixed order.
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            std::set<std::string>(cut.begin(), cut.end()));
  std::set<std::string> left;
  for (const auto &e : fs::directory_iterator(folder)) left.insert(e.path().filename());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("upd0001.ver");
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(upd_remove_cut_version_files(folder).empty()) << "each removal once";
}

}  // namespace
