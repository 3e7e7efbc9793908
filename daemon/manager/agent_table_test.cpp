// The "mac" row's start predicate over the install types this build knows:
// it follows each record's mac feature flag and nothing else.
#include "daemon/manager/agent_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/install_type.h"
#include "platform/install_type_test_product.h"

namespace {

AgentEntry &row(const char *name) {
  for (AgentEntry &entry : agent_table)
    if (strcmp(entry.name, name) == 0) return entry;
  abort();
}

TEST(AgentTable, TheMacAgentFollowsTheInstallTypesMacFlag) {
  install_type *saved = zorvs_itype;
  install_type media_control = *itype_record_by_type(ITYPE_TROV);
  media_control.disk_detection_enabled = true;
  media_control.devctl_kind = 1;
  install_type *records[] = {itype_record_by_type(ITYPE_TROV), itype_record_by_type(ITYPE_TROVA),
                             itype_record_by_type(kItypeTrovTest), &media_control};
  for (install_type *record : records) {
    if (!record) continue;  // the test product exists only in test builds
    zorvs_itype = record;
    EXPECT_EQ(row("mac").enabled(), record->disk_detection_enabled) << record->type;
  }
  zorvs_itype = nullptr;
  EXPECT_FALSE(row("mac").enabled());
  zorvs_itype = saved;
}

}  // namespace
