// The device-management agent's start predicate: only where the install
// type offers guest protection, and then as "plugins.mdm" "settings.enabled"
// says at the time it is asked.
#include <gtest/gtest.h>

#include "daemon/config/testing/fake_engine.h"
#include "daemon/guests/agents.h"
#include "daemon/mgmt/config_observers.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"

namespace {

// A test picks the installation record first and attaches afterwards, then asks the predicate. The
// engine starts with the setting on, so a false answer under the built-in records comes from the
// installation, not from the setting. TearDown releases the observer while the RPC side still
// exists.
class MdmAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_engine::Reset(json_pack("{s:{s:{s:{s:b}}}}", "plugins", "mdm", "settings", "enabled", 1));
    rpc_daemon_create("TROV", nullptr, nullptr);
    saved_ = zorvs_itype;
  }
  void TearDown() override {
    ce_mdm_release();
    zorvs_itype = saved_;
    rpc_api_destroy();
  }

  install_type *saved_ = nullptr;
};

TEST_F(MdmAgent, TheBuiltInProductsNeverRunIt) {
  for (int type : {ITYPE_TROV, ITYPE_TROVA}) {
    zorvs_itype = itype_record_by_type(type);
    ce_mdm_attach();
    EXPECT_FALSE(mdm_agent_enabled()) << type;
    ce_mdm_release();
  }
}

TEST_F(MdmAgent, WithGuestProtectionItFollowsTheSetting) {
  // Guest protection is switched on in a copy, which leaves the built-in record as the other test
  // expects it.
  install_type guests = *itype_record_by_type(ITYPE_TROV);
  guests.scanner_enabled = true;
  guests.sva_enabled = true;
  zorvs_itype = &guests;
  EXPECT_FALSE(mdm_agent_enabled()) << "not attached";
  ce_mdm_attach();
  EXPECT_TRUE(mdm_agent_enabled());
  fake_engine::Set("plugins.mdm.settings.enabled", "false");
  EXPECT_FALSE(mdm_agent_enabled());
  // The integer 1 counts as true, like the boolean.
  fake_engine::Set("plugins.mdm.settings.enabled", "1");
  EXPECT_TRUE(mdm_agent_enabled());
}

}  // namespace
