// Which machine a command or a client reaches.
#include "daemon/mgmt/mdm_machines.h"

#include <gtest/gtest.h>

namespace {

// Pins both selection functions to the two shared machine objects by address: a missing, empty or
// all-zero agent UUID gives the local machine, other texts the guest machines. The two also differ
// in whether they require targets.
TEST(MachineChoice, ByAgentUuid) {
  const struct {
    const char *agent;
    MachineBase *machine;
  } cases[] = {
      {nullptr, &mdm_local_machine},
      {"", &mdm_local_machine},
      {"00000000-0000-0000-0000-000000000000", &mdm_local_machine},
      {"00000000-0000-0000-0000-00000000000A", &mdm_guest_machines},
      {"564D1234-ABCD-0000-0000-000000000000", &mdm_guest_machines},
      {"0", &mdm_guest_machines},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mdm_machine_for_agent(c.agent), c.machine) << (c.agent ? c.agent : "(none)");
  EXPECT_FALSE(mdm_local_machine.RequiresTargets());
  EXPECT_TRUE(mdm_guest_machines.RequiresTargets());
}

TEST(MachineChoice, ByClientId) {
  EXPECT_EQ(mdm_machine_for_client(0x2000606), &mdm_guest_machines);
  // 0x2000600 differs from the guests' id only in its low byte, so comparing just the upper bytes
  // fails here.
  for (u32 other : {0x2000700u, 0x2000600u, 0u})
    EXPECT_EQ(mdm_machine_for_client(other), &mdm_local_machine);
}

}  // namespace
