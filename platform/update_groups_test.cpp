/*
 * Runs the group selection against the two built-in records, no record and a hand-made one, and
 * checks the resulting flags and name lists. The flag and name functions for a single record read
 * the global zorvs_itype, so tests point it at a record first, while names_of passes a record
 * straight to upd_groups_collect and leaves the global alone.
 */
#include "platform/update_groups.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string names_of(const install_type *record) {
  std::string names;
  upd_groups_collect(
      nullptr, record,
      [](const upd_group *g, void *ctx) {
        std::string &s = *static_cast<std::string *>(ctx);
        s += (s.empty() ? "" : " ") + std::string(g->name);
      },
      &names);
  return names;
}

class UpdateGroups : public testing::Test {
 protected:
  // The global outlives a test, so it is put back even after a failed expectation; otherwise a
  // pointer set here would reach later tests.
  void SetUp() override { saved_ = zorvs_itype; }
  void TearDown() override { zorvs_itype = saved_; }

 private:
  install_type *saved_;
};

TEST_F(UpdateGroups, BuiltInRecordsTakeTheBaseGroups) {
  for (int i = 0; i < 2; ++i) {
    zorvs_itype = itype_record_at(i);
    // translator 0x400, unix_fw 0x1000 and confeng2_zeri 0x4000 make 0x5400; loader's flag is 0.
    EXPECT_EQ(eapi_get_upd_groups_to_initialize(nullptr), 0x5400u);
    char buf[128] = "";
    EXPECT_EQ(get_upd_groups(nullptr, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "loader,translator,unix_fw,confeng2_zeri");
    get_upd_groups(nullptr, buf, sizeof buf);  // names already there are not added again
    EXPECT_STREQ(buf, "loader,translator,unix_fw,confeng2_zeri");
  }
  EXPECT_EQ(upd_groups_all_records(nullptr), 0x5400u);
  char buf[128] = "";
  upd_group_names_all_records(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "loader,translator,unix_fw,confeng2_zeri");
}

TEST_F(UpdateGroups, WithoutRecordOnlyGroupsWithoutPredicate) {
  EXPECT_EQ(names_of(nullptr), "loader translator confeng2_zeri");
  zorvs_itype = nullptr;
  EXPECT_EQ(eapi_get_upd_groups_to_initialize(nullptr), 0x4400u);
}

TEST_F(UpdateGroups, UpdateKindSelectsTheBaseMask) {
  install_type r{};
  r.scanner_enabled = r.firewall_enabled = r.protoscan_enabled = r.unix_fw_offered = true;
  r.parental_type = 1;
  r.cloud_enabled = true;
  r.update_kind = 901;  // mask 0x8: everything but core's own bit
  // ostra's mask 0xa meets 0x8, yet its predicate turns this record down.
  EXPECT_EQ(names_of(&r), "loader core translator protoscan parental db unix_fw confeng2_zeri");
  r.update_kind = 904;  // 0x200: core only among the predicate groups
  EXPECT_EQ(names_of(&r), "loader core translator confeng2_zeri");
  r.update_kind = 905;  // 0x100
  EXPECT_EQ(names_of(&r), "loader core translator confeng2_zeri");
}

TEST_F(UpdateGroups, NamesAreCutToTheBuffer) {
  zorvs_itype = itype_record_at(0);
  char buf[12] = "";
  get_upd_groups(nullptr, buf, sizeof buf);
  // "loader," takes 7 characters and "tran" 4, which with the terminator fills the 12 bytes.
  EXPECT_STREQ(buf, "loader,tran");
  // An existing text is kept and added to.
  char more[64] = "core";
  get_upd_groups(nullptr, more, sizeof more);
  EXPECT_STREQ(more, "core,loader,translator,unix_fw,confeng2_zeri");
}

}  // namespace
