// The document builders: result entries, announces of one to six members,
// several entries in one document, task status and product entries.
#include "daemon/mgmt/mdm_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the builders on a document pointer and reads the resulting dictionaries and arrays back
// directly, without turning them into text. In the fixture's tests the pointer starts out null;
// the first builder call creates the root and later calls extend the same one. The machine UUID
// the root carries is set before and emptied after each of these tests, because it lives outside
// the document. Member values come from text() and number() and are handed over by address. The
// ProductInfo tests need no root and stand outside the fixture.
PListNode text(const char *s) {
  PListNode n;
  n.type = PLIST_STRING;
  n.text = s;
  return n;
}

PListNode number(int64_t v) {
  PListNode n;
  n.type = PLIST_INTEGER;
  n.integer = v;
  return n;
}

class Document : public ::testing::Test {
 protected:
  void SetUp() override { mdm_set_svm_uuid("4C4C4544-0042-3510-8048-B2C04F4E4D32"); }
  void TearDown() override {
    // Done here rather than in the tests, so the document is also released when a failed ASSERT
    // leaves a test early.
    plist_ptr_free(&doc);
    mdm_set_svm_uuid("");
  }
  // at() does not insert a missing key, so looking an array up cannot change the key counts the
  // tests check.
  PListArray &array(const char *key) { return doc->dict.at(key).array; }

  // Null is the builders' signal to create the root, so a test may begin with any of them.
  PListNode *doc = nullptr;
  const mdm_command_t cmd{"564d1234-aaaa-bbbb-cccc-000000000001", "cmd-1", 0x2000606};
};

TEST_F(Document, RootIsCreatedOnceWithTheMachineUuid) {
  mdm_plist_root(&doc);
  PListNode *first = doc;
  // The second call has to find the existing root: a new one would lose every entry added so far,
  // hence the pointer comparison.
  mdm_plist_root(&doc);
  EXPECT_EQ(doc, first);
  ASSERT_EQ(doc->type, PLIST_DICT);
  EXPECT_EQ(doc->dict.size(), 1u);
  EXPECT_EQ(doc->dict.at("SVMUUID").text, "4C4C4544-0042-3510-8048-B2C04F4E4D32");
}

TEST_F(Document, ResultEntries) {
  struct Case {
    const char *what;
    u32 code;
    const char *description;
    // Number of keys expected in the chain's one dictionary: a non-zero code adds one and a
    // non-null description adds one, so {7, "went wrong"} gives 2 and {0, nullptr} gives 0.
    size_t members;
  } cases[] = {
      {"code 0, no description", 0, nullptr, 0},
      {"code only", 0x15100001, nullptr, 1},
      {"description only", 0, "went wrong", 1},
      {"both", 7, "went wrong", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh holder for each case keeps that case's entry at index 0 of "Results".
    PListNode *holder = nullptr;
    mdm_add_result_error(&holder, &cmd, c.code, c.description);
    const PListDict &entry = holder->dict.at("Results").array.at(0).dict;
    EXPECT_EQ(entry.at("AgentUUID").text, cmd.agent_uuid);
    EXPECT_EQ(entry.at("CommandUUID").text, "cmd-1");
    EXPECT_EQ(entry.at("Status").text, "Error");
    const PListArray &chain = entry.at("ErrorChain").array;
    // The chain holds one dictionary even when there is neither code nor description; that
    // dictionary is then empty. ASSERT stops the test before chain[0] is read from an empty array.
    ASSERT_EQ(chain.size(), 1u);
    ASSERT_EQ(chain[0].type, PLIST_DICT);
    EXPECT_EQ(chain[0].dict.size(), c.members);
    if (c.code) {
      EXPECT_EQ(chain[0].dict.at("ErrorCode").integer, c.code);
    }
    if (c.description) {
      EXPECT_EQ(chain[0].dict.at("USEnglishDescription").text, c.description);
    }
    plist_ptr_free(&holder);
  }

  mdm_add_result_ack(&doc, &cmd);
  const PListNode data = text("exported");
  mdm_add_result_member(&doc, &cmd, "Data", &data);
  // Null identities are left out of the entry instead of being written as empty strings, so of the
  // usual three members only "Status" remains and the size checked below is 1.
  const mdm_command_t anonymous{nullptr, nullptr, 0x2000700};
  mdm_add_result_ack(&doc, &anonymous);
  const PListArray &results = array("Results");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].dict.size(), 3u);
  EXPECT_EQ(results[0].dict.at("Status").text, "Acknowledged");
  EXPECT_EQ(results[1].dict.at("Status").text, "Acknowledged");
  EXPECT_EQ(results[1].dict.at("Data").text, "exported");
  EXPECT_EQ(results[2].dict.size(), 1u);
}

TEST_F(Document, AnnouncesOfOneToSixMembers) {
  // Strings and integers alternate, so a value stored under its neighbour's name shows up as a
  // wrong type as well as a wrong value.
  const PListNode v[6] = {text("a"), number(2), text("c"), number(4), text("e"), number(6)};
  const char *n[6] = {"N1", "N2", "N3", "N4", "N5", "N6"};
  std::vector<PListNode *> entries = {
      mdm_plist_add_entry(&doc, "agent", "T1", n[0], &v[0]),
      mdm_plist_add_entry(&doc, "agent", "T2", n[0], &v[0], n[1], &v[1]),
      mdm_plist_add_entry(&doc, "agent", "T3", n[0], &v[0], n[1], &v[1], n[2], &v[2]),
      mdm_plist_add_entry(&doc, "agent", "T4", n[0], &v[0], n[1], &v[1], n[2], &v[2], n[3], &v[3]),
      mdm_plist_add_entry(&doc, "agent", "T5", n[0], &v[0], n[1], &v[1], n[2], &v[2], n[3], &v[3],
                          n[4], &v[4]),
      mdm_plist_add_announce(&doc, "agent", "T6", n[0], &v[0], n[1], &v[1], n[2], &v[2], n[3],
                             &v[3], n[4], &v[4], n[5], &v[5]),
  };
  // The returned pointer refers to the element inside the document's array, not to a copy. Only
  // the newest is compared; the earlier entries are read through the array.
  EXPECT_EQ(entries.back(), &array("Announces").back());
  const PListArray &announces = array("Announces");
  ASSERT_EQ(announces.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i + 1);
    const PListDict &entry = announces[i].dict;
    // Two fixed members, "AgentUUID" and "AnnounceType", plus i + 1 named ones: 3 for T1 at i = 0,
    // 8 for T6 at i = 5.
    EXPECT_EQ(entry.size(), i + 3);
    EXPECT_EQ(entry.at("AgentUUID").text, "agent");
    EXPECT_EQ(entry.at("AnnounceType").text, "T" + std::to_string(i + 1));
    for (size_t k = 0; k <= i; ++k) {
      EXPECT_EQ(entry.at(n[k]).type, v[k].type);
      // Both value fields are compared whatever the type, so the field a node does not use must
      // also arrive unchanged.
      EXPECT_EQ(entry.at(n[k]).text, v[k].text);
      EXPECT_EQ(entry.at(n[k]).integer, v[k].integer);
    }
  }
}

TEST_F(Document, AnnounceNullNamesAndIdentitiesAreLeftOutAndLaterPairsWin) {
  const PListNode first = text("first");
  const PListNode second = text("second");
  // The pairs are ("Same", first), (null, first) and ("Same", second). The null name is skipped
  // without ending the list, and the last pair overwrites the first, which leaves one key. The
  // null agent and type add none.
  PListNode *entry = mdm_plist_add_entry(&doc, nullptr, nullptr, "Same", &first, nullptr,
                                         &first, "Same", &second);
  EXPECT_EQ(entry->dict.size(), 1u);
  EXPECT_EQ(entry->dict.at("Same").text, "second");
}

TEST_F(Document, AKeyOfAnotherKindBecomesAnEmptyArray) {
  mdm_plist_root(&doc);
  // Puts a string where the builder expects its array. The acknowledgement must replace it, so the
  // old text is lost and the new entry is the only element.
  plist_dict_set_string(doc->dict, "Results", "not an array");
  mdm_add_result_ack(&doc, &cmd);
  EXPECT_EQ(array("Results").size(), 1u);
}

TEST_F(Document, TwoResultsAndAnAnnounceShareOneRoot) {
  mdm_add_result_ack(&doc, &cmd);
  mdm_add_result_error(&doc, &cmd, 0, nullptr);
  mdm_add_task_status(&doc, &cmd, MDM_TASK_RUNNING, 0);
  // "SVMUUID", "Results" and "Announces": the second result joins the existing array and adds no
  // key to the root.
  EXPECT_EQ(doc->dict.size(), 3u);
  EXPECT_EQ(array("Results").size(), 2u);
  EXPECT_EQ(array("Announces").size(), 1u);
  EXPECT_EQ(doc->dict.count("SVMUUID"), 1u);
}

TEST_F(Document, TaskStatusCarriesTheErrorChainOnlyWithACode) {
  mdm_add_task_status(&doc, &cmd, MDM_TASK_FINISHED, 0);
  mdm_add_task_status(&doc, &cmd, MDM_TASK_FAILED, 0x15100179);
  const PListDict &ok = array("Announces")[0].dict;
  // Agent, announce type, command and task status make four, which leaves no room for an
  // "ErrorChain" when the code is 0.
  EXPECT_EQ(ok.size(), 4u);
  EXPECT_EQ(ok.at("AnnounceType").text, "TaskStatus");
  EXPECT_EQ(ok.at("CommandUUID").text, "cmd-1");
  // Plain numbers are used here and for the failed task below, so renumbering the enumerators,
  // which would change what the receiver reads, fails the test.
  EXPECT_EQ(ok.at("TaskStatus").integer, 1);
  const PListDict &failed = array("Announces")[1].dict;
  EXPECT_EQ(failed.at("TaskStatus").integer, 2);
  const PListArray &chain = failed.at("ErrorChain").array;
  ASSERT_EQ(chain.size(), 1u);
  // A task status has no description to pass on, so the code is the only key in the chain's
  // dictionary.
  EXPECT_EQ(chain[0].dict.size(), 1u);
  EXPECT_EQ(chain[0].dict.at("ErrorCode").integer, 0x15100179);
}

// Several codes share one text id, and 0 and 0xFFFFFFFF get the same 0x17000000 as 0x12000004. The
// code is streamed in hexadecimal so that a failure names the row.
TEST(ProductInfo, TextIdOfEveryCode) {
  const struct {
    u32 code;
    u32 text_id;
  } cases[] = {
      {0x12000003, 0x17000003}, {0x12000016, 0x17000003}, {0x12000017, 0x17000003},
      {0x12000018, 0x17000003}, {0x1200000A, 0x1700000C}, {0x1200000B, 0x1700000C},
      {0x12000014, 0x1700000C}, {0x1410001C, 0x1700000C}, {0x12000011, 0x17000006},
      {0x1200001C, 0x17000001}, {0x1200001D, 0x17000001}, {0x12000004, 0x17000000},
      {0, 0x17000000},          {0xFFFFFFFF, 0x17000000},
  };
  for (const auto &c : cases) EXPECT_EQ(mdm_product_text_id(c.code), c.text_id) << std::hex << c.code;
}

TEST(ProductInfo, WithoutATranslatorTheProductIsOther) {
  PListNode array;
  mdm_build_product_info(&array, 3, 0x1410001C);
  // The second call appends to the same array. The middle argument ends up in "Status" and the
  // last in "Ids", as the first entry shows with 3 and 0x1410001C.
  mdm_build_product_info(&array, 0, 0x12000011);
  ASSERT_EQ(array.array.size(), 2u);
  const PListDict &entry = array.array[0].dict;
  EXPECT_EQ(entry.at("SubProduct").text, "Other");
  EXPECT_EQ(entry.at("Status").integer, 3);
  EXPECT_EQ(entry.at("Ids").integer, 0x1410001C);
  EXPECT_EQ(array.array[1].dict.at("Ids").integer, 0x12000011);
}

}  // namespace
