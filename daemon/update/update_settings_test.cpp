// The mirror observer's life: attached on its path, its text read from a
// snapshot, and released once or twice without harm.
#include <gtest/gtest.h>
#include <jansson.h>

#include "daemon/config/testing/fake_engine.h"
#include "daemon/services/config_observers.h"
#include "daemon/update/update_settings.h"
#include "ipc/config_rpc.h"

namespace {

TEST(MirrorSettings, AttachReadAndReleaseTwice) {
  fake_engine::Reset(json_pack("{s:{s:{s:{s:b}}}}", "daemon", "settings", "mirror", "enabled", false));
  rpc_daemon_create("TROV", nullptr, nullptr);
  ce_mirror_attach();
  ASSERT_NE(ce_mirror_settings, nullptr);
  CEMirror *mirror = ce_mirror_settings->Get();
  ASSERT_NE(mirror, nullptr);
  EXPECT_STREQ(mirror_settings_get_data(mirror), "");
  mirror->Unref();
  ce_mirror_release();
  EXPECT_EQ(ce_mirror_settings, nullptr);
  ce_mirror_release();
  EXPECT_EQ(ce_mirror_settings, nullptr);
  rpc_api_destroy();
}

}  // namespace
