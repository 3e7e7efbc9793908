// What the listeners' copy of a document shows: secrets marked, everything
// else unchanged.
#include "daemon/mgmt/mdm_listener.h"

#include <gtest/gtest.h>

#include "daemon/mgmt/mdm_document.h"
#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/mgmt/plist/plist_writer.h"

namespace {

// Passes texts through mdm_listener_text() and checks which of its two answers comes back: the
// caller's own pointer when nothing was marked, or the text of a marked copy held in scrubbed. The
// documents are built as node trees and turned into text by xml(), so the function has to parse
// them itself.
std::string xml(const PListNode &node) { return plist_to_xml(node, false); }

PListNode string_node(const char *s) {
  PListNode n;
  n.type = PLIST_STRING;
  n.text = s;
  return n;
}

TEST(ListenerText, TextsWithoutSecretsAreEchoedAsTheyCame) {
  PListNode plain;
  plain.type = PLIST_DICT;
  plist_dict_set_string(plain.dict, "PasswordHint", "kept: the key does not end in Password");
  const std::string document = xml(plain);
  // Null and the empty text return before any parsing, the third text makes the parser throw, and
  // the last one parses but has nothing to mark.
  const char *cases[] = {nullptr, "", "not a property list", document.c_str()};
  for (const char *text : cases) {
    std::string scrubbed;
    // Compares pointers, not contents: an equal copy would fail, and null is covered by the same
    // check.
    EXPECT_EQ(mdm_listener_text(text, &scrubbed), text);
  }
}

TEST(ListenerText, PasswordsAtAnyDepthAndExportedDataAreMarked) {
  PListNode commands;
  PListDict &command = plist_array_add_new_dict(commands.array);
  plist_dict_set_string(command, "AgentUUID", "");
  // Puts the passwords a dictionary below the command's own, so marking only the outer keys would
  // miss them.
  PListDict &inner = plist_dict_child_dict(command, "Command");
  plist_dict_set_string(inner, "RequestType", "QuarantineUpload");
  plist_dict_set_string(inner, "UploadPassword", "s3cret");
  plist_dict_set_string(inner, "ObjectPassword", "0bject");
  plist_dict_set_string(inner, "UploadUser", "alice");

  PListNode *results = nullptr;
  const mdm_command_t cmd{"", "c1", 0x2000700};
  PListNode exported;
  exported.type = PLIST_DATA;
  exported.text = "{\"settings\": \"private\"}";
  mdm_add_result_member(&results, &cmd, "Data", &exported);
  const PListNode announced = string_node("not a result entry");
  // The same key "Data" in an announce must survive, because only entries under "Results" have
  // theirs marked.
  mdm_plist_add_entry(&results, "", "Log", "Data", &announced);

  struct Case {
    const PListNode *document;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  } cases[] = {
      {&commands, {"s3cret", "0bject"}, {"alice", "QuarantineUpload", "UploadPassword"}},
      {results, {"private"}, {"not a result entry", "c1"}},
  };
  for (const Case &c : cases) {
    const std::string text = xml(*c.document);
    std::string scrubbed;
    const char *echoed = mdm_listener_text(text.c_str(), &scrubbed);
    ASSERT_EQ(echoed, scrubbed.c_str());
    for (const std::string &secret : c.gone) EXPECT_EQ(scrubbed.find(secret), std::string::npos);
    for (const std::string &rest : c.kept) EXPECT_NE(scrubbed.find(rest), std::string::npos);
    EXPECT_NE(scrubbed.find("********"), std::string::npos);
    // The parser throws on malformed text, so this fails the test if marking has broken the
    // document.
    PListParser::parse(scrubbed);
  }
  plist_ptr_free(&results);
}

}  // namespace
