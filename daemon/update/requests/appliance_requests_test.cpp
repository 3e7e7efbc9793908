// The appliance-update requests over a real connection: 119's list reply by
// the install type's flags, 126's refusals with the error reply, and the
// silence of both off an appliance.
#include "daemon/update/requests/appliance_requests.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/core/core_requests_testutil.h"
#include "daemon/update/appliance_updates.h"
#include "platform/install_type.h"

namespace {

using core_requests_testing::error_reply;
using core_requests_testing::HandlerClient;
using core_requests_testing::header_of;
using core_requests_testing::message;
using core_requests_testing::text_at;
using core_requests_testing::word;

// Drives the list and download handlers directly with hand-built messages over a real client
// connection, then reads back what was sent. Both handlers look at the global zorvs_itype, so the
// fixture points it at a private copy of one record and each test changes the flags there before
// it calls a handler. Temporary files go to a directory of the fixture's own, so a test can check
// that a refused download leaves nothing behind. TearDown puts the global pointer back before the
// copy goes away.
class ApplianceRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = zorvs_itype;
    // Copied by value, so the flags a test changes never reach the shared record.
    itype_ = *itype_record_at(1);
    itype_.is_appliance = true;
    itype_.appliance_upg_enabled = true;
    itype_.appliance_sys_upg_enabled = true;
    zorvs_itype = &itype_;
    char tmp[] = "/tmp/appl_requests.XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    tmp_ = tmp;
    // TMPDIR must be set before a handler runs; otherwise its directory would be made elsewhere
    // and the is_empty checks would prove nothing.
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    zorvs_itype = saved_;
    unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp_);
  }
  install_type itype_{};
  install_type *saved_ = nullptr;
  std::string tmp_;
};

TEST_F(ApplianceRequests, ListReplyByTheInstallTypesFlags) {
  appliance_product_set("1.2.6.1", "p.rpm", "00");
  struct Row {
    bool system_flag, product_flag;
    bool packages, version;
  };
  // The version follows the product flag alone: row three has only the system flag and gets no
  // version, while row two gets one without the system flag.
  for (const Row &row : {Row{true, true, false, true}, Row{false, true, false, true},
                         Row{true, false, false, false}}) {
    itype_.appliance_sys_upg_enabled = row.system_flag;
    itype_.appliance_upg_enabled = row.product_flag;
    HandlerClient client;
    const std::vector<u8> request = message({0, 119, 77, 0, 0, 0});
    appliance_updates_list(client.con(), header_of(request));
    const std::vector<u8> reply = client.Receive();
    ASSERT_GE(reply.size(), 44u);
    EXPECT_EQ(word(reply, 0), reply.size());
    EXPECT_EQ(word(reply, 1), 119u);
    EXPECT_EQ(word(reply, 2), 77u);
    EXPECT_EQ(word(reply, 3), 0x2000600u);
    EXPECT_EQ(word(reply, 7), 0u);  // no check has run: no list
    EXPECT_EQ(word(reply, 8), 0u);
    EXPECT_EQ(word(reply, 10), 0u);
    if (row.version) {
      // The fixed part is 11 words, 44 bytes, and with no package list the version text starts
      // right behind it.
      EXPECT_EQ(word(reply, 9), 44u);
      EXPECT_EQ(text_at(reply, word(reply, 9)), "1.2.6.1");
    } else {
      EXPECT_EQ(word(reply, 9), 0u);
      EXPECT_EQ(reply.size(), 44u);
    }
  }
}

TEST_F(ApplianceRequests, DownloadRefusalsAnswerTheErrorReply) {
  appliance_product_set("1.2.6.1", "p.rpm", "00");
  HandlerClient client;
  // Bit 0 clear: a directory made and removed, the error reply.
  const std::vector<u8> not_asked = message({0, 126, 5, 0, 0, 0, 0});
  appliance_product_update(client.con(), header_of(not_asked));
  const auto reply = error_reply(client.Receive());
  EXPECT_EQ(reply.type, 126u);
  EXPECT_EQ(reply.handle, 5u);
  EXPECT_EQ(reply.event_id, 0x14100001u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));

  // Shorter than 28 bytes, or off an appliance: ignored.
  const std::vector<u8> short_request = message({0, 126, 6, 0, 0, 0});
  appliance_product_update(client.con(), header_of(short_request));
  itype_.is_appliance = false;
  const std::vector<u8> asked = message({0, 126, 7, 0, 0, 0, 1});
  appliance_product_update(client.con(), header_of(asked));
  const std::vector<u8> list = message({0, 119, 8, 0, 0, 0});
  appliance_updates_list(client.con(), header_of(list));
  // Checked once for all three requests above: the 24-byte download, then the full download and
  // the list with is_appliance off.
  client.ExpectNothingSent(9);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

}  // namespace
