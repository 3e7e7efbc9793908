// What is never sent: an empty holder, client id 0, no connection, a
// document XML cannot carry, and nobody connected.
#include "daemon/mgmt/mdm_send.h"

#include <gtest/gtest.h>

namespace {

TEST(MdmSend, DocumentsThatGoNowhereAnswerOne) {
  PListNode *empty = nullptr;
  PListNode *document = nullptr;
  const mdm_command_t cmd{"", "c-1", 0x2000700};
  mdm_add_result_ack(&document, &cmd);
  PListNode *unwritable = nullptr;
  PListNode bad;
  bad.type = PLIST_STRING;
  bad.text = std::string("bell \a inside");
  mdm_plist_add_entry(&unwritable, "", "Log", "Data", &bad);

  EXPECT_EQ(mdm_broadcast_plist(&empty, 0x2000700, 0, 0), 1);
  EXPECT_EQ(mdm_broadcast_plist(&document, 0, 0, 0), 1);
  EXPECT_EQ(mdm_broadcast_plist(&document, 0x2000700, 0, 0), 1) << "no client queue";
  EXPECT_EQ(mdm_broadcast_plist(&unwritable, 0x2000700, 0, 0), 1);
  EXPECT_EQ(mdm_reply_plist(&document, nullptr, 5, 0), 1);
  EXPECT_EQ(mdm_reply_plist(&empty, nullptr, 5, 0), 1);
  EXPECT_NE(document, nullptr) << "sending leaves the holder to its owner";

  plist_ptr_free(&document);
  plist_ptr_free(&unwritable);
}

}  // namespace
