// Services whose settings are not read yet answer as if nothing were
// configured or possible: no proxy, no module listing, no slot pool.
#include <gtest/gtest.h>

#include <cstring>

#include "daemon/services/process_info.h"
#include "daemon/services/proxy_settings.h"
#include "daemon/services/shm_pool.h"

namespace {

TEST(UnconfiguredServices, FailClosed) {
  EXPECT_EQ(ce_proxy_settings, nullptr);
  EXPECT_FALSE(proxy_settings_use(nullptr));
  EXPECT_STREQ(proxy_settings_address(nullptr), "");
  EXPECT_STREQ(proxy_settings_password(nullptr), "");
  EXPECT_EQ(proxy_settings_port(nullptr), 0);
  ProxyInfo info;
  memset(&info, 0x5A, sizeof info);
  proxy_info_fill(&info);
  EXPECT_EQ(info.use, 0u);
  EXPECT_STREQ(info.address, "");
  EXPECT_STREQ(info.username, "");
  EXPECT_STREQ(info.password, "");

  EXPECT_EQ(engine_list_modules("/nonexistent"), 1);
  EXPECT_EQ(ug_shm_pool, nullptr);
  EXPECT_EQ(shm_pool_put(ug_shm_pool, nullptr), 0);
}

}  // namespace
