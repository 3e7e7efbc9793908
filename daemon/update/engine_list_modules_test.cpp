// The command line's module listing over the test update tree's module
// directory, through an engine loaded from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon/services/process_info.h"
#include "daemon/update/update_engine_ops.h"
#include "update/client/package_testutil.h"

namespace {

TEST(ModulesInfo, ListsTheModuleFilesAnEngineFromThereDescribes) {
  if (std::string(UPDATE_TEST_UNSIGNED_REASON) != "")
    GTEST_SKIP() << "no signed modules: " << UPDATE_TEST_UNSIGNED_REASON;
  setenv("MODMAPDIR", UPDATE_TEST_MODMAPDIR, 1);
  update_engine_ops_install();
  testing::internal::CaptureStdout();
  EXPECT_EQ(engine_list_modules((std::string(UPDATE_TEST_TREE) + "/modules").c_str()), 0);
  const std::string listing = testing::internal::GetCapturedStdout();
  EXPECT_NE(listing.find("zm000_64.dat: loader"), std::string::npos) << listing;
  EXPECT_NE(listing.find("zm001_64.dat: engine: 5.0.0.100\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("zm002_64.dat: archives: 1.0.0.50\n"), std::string::npos) << listing;

  update_test::TempDir empty;
  EXPECT_EQ(engine_list_modules("/nonexistent/modules"), 1);
  EXPECT_EQ(engine_list_modules(empty.path().c_str()), 1) << "no loadable module";
  upd_set_engine_ops(nullptr);
  EXPECT_EQ(engine_list_modules((std::string(UPDATE_TEST_TREE) + "/modules").c_str()), 1);
}

}  // namespace
