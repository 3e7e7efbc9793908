// Until the version service is built, a version check gives no data.
#include <gtest/gtest.h>

#include <cstring>

#include "daemon/services/proxy_settings.h"
#include "daemon/update/version_check.h"

namespace {

TEST(InterimVersionCheck, GivesNoData) {
  ProxyInfo info;
  memset(&info, 0, sizeof info);
  version_check_result *result = nullptr;
  EXPECT_EQ(version_check_request(&result, &info), 5000);
  EXPECT_EQ(result, nullptr);
  version_check_result_free(nullptr);
}

}  // namespace
