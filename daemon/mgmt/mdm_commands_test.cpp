// The processing of command documents against recording machines: the
// typed readers, the document failures and what ran before them, the
// command table's rows and the keys each reads, and the guards around a
// command that throws.
#include "daemon/mgmt/mdm_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/config/testing/fake_engine.h"
#include "daemon/mgmt/ce_mdm.h"
#include "daemon/mgmt/config_observers.h"
#include "daemon/mgmt/mdm_command_readers.h"
#include "daemon/mgmt/mdm_machines_testutil.h"
#include "daemon/mgmt/plist/plist_parser.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"

namespace {

// Command documents are put together from string fragments and run through mdm_run_commands while
// two recording machines stand in for the appliance and its guests. The machines log each
// operation with its arguments, and the reply side logs each answer, so a test compares what
// reached a machine with what went back. Run may be called several times in one test; calls and
// replies then pile up unless the test clears them. The second fixture adds an in-memory
// configuration engine, because storing certificates goes through the configuration rather than
// through a machine.
constexpr u32 kZalg2 = 0x2000700;
const char *const kGuest = "564D1234-ABCD-0000-0000-00000000ABCD";

// What one document answered, in order: "reply" with its results (none
// for an empty holder) or "fail".
class RecordingReplies : public MdmCommandReplies {
 public:
  // Copies the results so that they can be examined after the run. An empty holder is recorded as
  // a default node, which keeps one entry in replies for each "reply" event; a "fail" adds an
  // event but no entry.
  void Reply(PListNode **results) override {
    events.push_back("reply");
    replies.push_back(*results ? **results : PListNode());
  }
  void Fail() override { events.push_back("fail"); }

  std::vector<std::string> events;
  std::vector<PListNode> replies;
};

// The root has to be an array of elements; a dictionary there is one of the document faults tested
// below.
std::string document(const std::string &elements) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array>" + elements +
         "</array></plist>";
}

// One element: the agent UUID (none: absent), the command UUID and the
// "Command" dictionary's members.
std::string element(const char *agent, const char *command_uuid, const std::string &command) {
  // Null leaves the key out, while "" writes an empty string. The difference matters: an empty
  // agent UUID still counts as an identity and selects the local machine, whereas an element with
  // neither key fails the document.
  std::string text = "<dict>";
  if (agent) text += std::string("<key>AgentUUID</key><string>") + agent + "</string>";
  if (command_uuid)
    text += std::string("<key>CommandUUID</key><string>") + command_uuid + "</string>";
  return text + "<key>Command</key><dict>" + command + "</dict></dict>";
}

std::string request(const char *type) {
  return std::string("<key>RequestType</key><string>") + type + "</string>";
}

// The statuses of a reply's results, with the error chains' lengths.
std::vector<std::string> statuses(const PListNode &reply) {
  // Turns each result into one comparable text. A result without an "ErrorChain" gives just its
  // status, such as "Acknowledged". "Error/1:{}" is an error whose chain has one empty dictionary,
  // so it carries neither a code nor a description; ":{..}" would mark a link with members.
  std::vector<std::string> out;
  auto results = plist_dict_get_array(reply.dict, "Results");
  for (const PListNode &entry : results.first) {
    std::string status = plist_dict_get_string(entry.dict, "Status", "?").first;
    auto chain = plist_dict_get_array(entry.dict, "ErrorChain");
    // The second value tells an absent chain from an empty one, which would show as "/0".
    if (chain.second) {
      status += "/" + std::to_string(chain.first.size());
      for (const PListNode &link : chain.first) status += link.dict.empty() ? ":{}" : ":{..}";
    }
    out.push_back(status);
  }
  return out;
}

// Installs the recording machines for the length of one test. They are members of the fixture, so
// TearDown has to take them out again before they are destroyed, or later commands would reach
// dead objects.
class Commands : public testing::Test {
 protected:
  void SetUp() override { mdm_machines_replace(&local_, &guests_); }
  void TearDown() override { mdm_machines_replace(nullptr, nullptr); }

  void Run(const std::string &elements) {
    const std::string text = document(elements);
    mdm_run_commands(text.c_str(), kZalg2, &replies_);
  }
  // Only the operation names, in call order, for tests that don't care about the arguments.
  std::vector<std::string> Operations(const RecordingMachine &machine) {
    std::vector<std::string> out;
    for (const RecordedCall &call : machine.calls) out.push_back(call.operation);
    return out;
  }

  RecordingMachine local_{false};
  RecordingMachine guests_{true};
  RecordingReplies replies_;
};

TEST(CommandReaders, EachKindReadsOnlyItsOwnValues) {
  // The integers sit on both sides of the u32 range: 4294967295 is the largest value accepted,
  // 4294967296 is one too many and -1 is too small. The array mixes in an integer and a dictionary
  // to show that elements of other kinds are skipped.
  const PListNode parsed = PListParser::parse(
      "<?xml version=\"1.0\"?><plist><dict>"
      "<key>s</key><string>text</string><key>n</key><integer>5</integer>"
      "<key>negative</key><integer>-1</integer><key>wide</key><integer>4294967296</integer>"
      "<key>top</key><integer>4294967295</integer><key>d</key><data>AAEC/w==</data>"
      "<key>a</key><array><string>/home</string><integer>5</integer><dict/>"
      "<string>/tmp</string></array><key>empty</key><array/></dict></plist>");
  const PListDict &dict = parsed.dict;
  struct U32Case {
    const char *key;
    bool present;
    u32 value;
  } u32_cases[] = {{"n", true, 5},          {"negative", false, 0}, {"wide", false, 0},
                   {"top", true, UINT32_MAX}, {"s", false, 0},      {"missing", false, 0}};
  for (const U32Case &c : u32_cases) {
    // Starts at a value no case expects, so a failed read has to write 0 rather than leave the
    // variable as it was.
    u32 value = 7;
    EXPECT_EQ(mdm_read_u32(dict, c.key, &value), c.present) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  i64 wide = 0;
  // The 64-bit reader takes the -1 that the u32 reader turned down, and it too resets its output
  // to 0 when the value is of another kind.
  EXPECT_TRUE(mdm_read_i64(dict, "negative", &wide));
  EXPECT_EQ(wide, -1);
  EXPECT_FALSE(mdm_read_i64(dict, "s", &wide));
  EXPECT_EQ(wide, 0);

  std::string text = "left";
  EXPECT_TRUE(mdm_read_string(dict, "s", &text));
  EXPECT_EQ(text, "text");
  EXPECT_FALSE(mdm_read_string(dict, "n", &text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(mdm_read_data(dict, "d", &text));
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // literal at once.
  EXPECT_EQ(text, std::string("\x00\x01\x02\xff", 4));
  EXPECT_FALSE(mdm_read_data(dict, "s", &text));
  EXPECT_EQ(text, "");

  std::vector<std::string> list = {"left"};
  EXPECT_TRUE(mdm_read_string_array(dict, "a", &list));
  EXPECT_EQ(list, (std::vector<std::string>{"/home", "/tmp"}));
  // An empty array is a successful read of an empty list, while a value of another kind is a
  // failed read. Both clear what the list held before.
  EXPECT_TRUE(mdm_read_string_array(dict, "empty", &list));
  EXPECT_TRUE(list.empty());
  list = {"left"};
  EXPECT_FALSE(mdm_read_string_array(dict, "s", &list));
  EXPECT_TRUE(list.empty());
}

// In the faulty documents, events tells where processing stopped and updates how many commands had
// run by then. With the fault in the second of three elements, the first still gets its reply, one
// "fail" follows, and the third never reaches the machine.
TEST_F(Commands, DocumentFaultsStopAfterTheCommandsBeforeThem) {
  const std::string update = request("Update");
  struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> events;
    size_t updates;
  } cases[] = {
      {"no text", "", {"fail"}, 0},
      {"not a property list", "not a document", {"fail"}, 0},
      {"dictionary at the root",
       "<?xml version=\"1.0\"?><plist><dict><key>Command</key><dict/></dict></plist>",
       {"fail"},
       0},
      {"second without identities",
       document(element("", "c-1", update) + element(nullptr, nullptr, update) +
                element("", "c-3", update)),
       {"reply", "fail"},
       1},
      {"element that is no dictionary",
       document(element("", "c-1", update) + "<string>x</string>" + element("", "c-3", update)),
       {"reply", "fail"},
       1},
      {"no Command",
       document(element("", "c-1", update) + "<dict><key>CommandUUID</key><string>c</string>"
                                             "</dict>"),
       {"reply", "fail"},
       1},
      {"one identity is enough",
       document(element(nullptr, "c-1", update) + element("", nullptr, update)),
       {"reply", "reply"},
       2},
      {"empty array", document(""), {}, 0},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the log of the previous case has to go first.
    local_.calls.clear();
    replies_ = RecordingReplies();
    // The "no text" case passes a null pointer instead of its empty string. Building a std::string
    // makes this a comparison of texts, not of addresses.
    mdm_run_commands(c.name == std::string("no text") ? nullptr : c.text.c_str(), kZalg2,
                     &replies_);
    EXPECT_EQ(replies_.events, c.events);
    EXPECT_EQ(local_.calls.size(), c.updates);
  }
}

// "scancommand" and "SCAN" both end in the Scan operation. An empty agent UUID and the all-zero
// one choose the local machine, and kGuest chooses the guests, so six commands split into four
// local and two guest calls.
TEST_F(Commands, TheTableChoosesByRequestTypeInAnyCaseAndMachineByAgent) {
  Run(element("", "c-1", request("scancommand")) + element(kGuest, "c-2", request("SCAN")) +
      element("00000000-0000-0000-0000-000000000000", "c-3", request("update")) +
      element(kGuest, "c-4", request("RollbackUpdate") + "<key>Time</key><integer>60</integer>") +
      element("", "c-5", request("exportconfiguration")) +
      element("", "c-6", request("SetPolicy") + "<key>Data</key><data>PHg+</data>"));
  EXPECT_EQ(Operations(local_),
            (std::vector<std::string>{"Scan", "Update", "ExportConfiguration", "SetPolicy"}));
  EXPECT_EQ(Operations(guests_), (std::vector<std::string>{"Scan", "RollbackUpdate"}));
  EXPECT_EQ(guests_.calls[0].command_uuid, "c-2");
  EXPECT_EQ(guests_.calls[1].number, 60);
  // "PHg+" is base64 for "<x>": the machine receives the decoded bytes.
  EXPECT_EQ(local_.calls[3].data, "<x>");
  EXPECT_EQ(replies_.events.size(), 6u) << "code 0 replies with the (empty) holder";
}

// Covers an unknown type, no type at all, four commands short of required keys, and a "Command"
// that is a string. The last is only an error of that one command, so processing goes on; an
// element with no "Command" key would fail the document instead.
TEST_F(Commands, UnknownOrMissingRequestsAndRequiredKeysGiveOneError) {
  Run(element("", "c-1", request("Reboot")) + element("", "c-2", "") +
      element("", "c-3", request("RollbackUpdate")) + element("", "c-4", request("SetPolicy")) +
      element("", "c-5", request("SetPolicies")) +
      element("", "c-6", request("SetPolicyData") + "<key>PolicyHash</key><string>h</string>") +
      "<dict><key>CommandUUID</key><string>c-7</string><key>Command</key><string>x</string>"
      "</dict>");
  ASSERT_EQ(replies_.replies.size(), 7u);
  for (const PListNode &reply : replies_.replies)
    EXPECT_EQ(statuses(reply), (std::vector<std::string>{"Error/1:{}"}));
  // The required keys are checked before a machine is called, so none of these commands may leave
  // a trace there.
  EXPECT_TRUE(local_.calls.empty());
}

// Codes 2 and 3 both give one error result, and 1 sends no reply since the command was answered
// otherwise. Code 4 lies outside the enumeration and is treated like 1: no reply and no error.
TEST_F(Commands, MachineCodesDecideTheReply) {
  struct Case {
    int code;
    std::vector<std::string> events;
    std::vector<std::string> statuses;
  } cases[] = {{0, {"reply"}, {}},
               {1, {}, {}},
               {2, {"reply"}, {"Error/1:{}"}},
               {3, {"reply"}, {"Error/1:{}"}},
               {4, {}, {}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    local_.answer = c.code;
    replies_ = RecordingReplies();
    Run(element("", "c-1", request("Update")));
    EXPECT_EQ(replies_.events, c.events);
    if (!replies_.replies.empty()) {
      EXPECT_EQ(statuses(replies_.replies[0]), c.statuses);
    }
  }
}

// Without usable targets the local machine scans "/", while the guests get an empty list. Usable
// means an array with entries: c-4 has an empty array and c-5 a plain string, and both fall back
// to "/".
TEST_F(Commands, ScanArgumentsFromTheKeys) {
  Run(element("", "c-1", request("Scan")) + element(kGuest, "c-2", request("Scan")) +
      element("", "c-3",
              request("Scan") +
                  "<key>Targets</key><array><string>/home</string><integer>5</integer>"
                  "<string>/tmp</string></array><key>Excludes</key><array><string>/z</string>"
                  "<string>/a</string></array><key>User</key><string>alice</string>"
                  "<key>Profile</key><string>deep</string><key>Readonly</key><integer>1"
                  "</integer>") +
      element("", "c-4", request("Scan") + "<key>Targets</key><array/><key>Readonly</key>"
                                           "<integer>-1</integer>") +
      element("", "c-5", request("Scan") + "<key>Targets</key><string>/etc</string>"
                                           "<key>Readonly</key><integer>4294967296</integer>"));
  // The second command went to the guests, so the local calls 0 to 3 belong to c-1, c-3, c-4 and
  // c-5.
  ASSERT_EQ(local_.calls.size(), 4u);
  ASSERT_EQ(guests_.calls.size(), 1u);
  EXPECT_EQ(local_.calls[0].targets, std::vector<std::string>{"/"});
  EXPECT_EQ(local_.calls[0].profile, "");
  EXPECT_EQ(local_.calls[0].user, "");
  EXPECT_TRUE(guests_.calls[0].targets.empty()) << "the guests need targets named";
  const RecordedCall &full = local_.calls[1];
  EXPECT_EQ(full.targets, (std::vector<std::string>{"/home", "/tmp"}));
  // The document lists "/z" before "/a"; the excludes arrive sorted.
  EXPECT_EQ(full.excludes, (std::vector<std::string>{"/a", "/z"}));
  EXPECT_EQ(full.user, "alice");
  EXPECT_EQ(full.profile, "deep");
  EXPECT_EQ(full.number, 1);
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(local_.calls[i].targets, std::vector<std::string>{"/"});
    EXPECT_EQ(local_.calls[i].number, 0) << "readonly out of range reads as 0";
  }
}

// Each pass runs two documents and gathers four replies. The first throws in its first command and
// still runs the two after it; the second throws in SetPolicies after that command was
// acknowledged.
TEST_F(Commands, AThrowingCommandIsAnErrorAndTheNextStillRuns) {
  for (bool plain_text : {false, true}) {
    SCOPED_TRACE(plain_text);
    local_.calls.clear();
    replies_ = RecordingReplies();
    // Set anew in each pass, because the pass before left it at "SetPolicies".
    local_.throw_on = "ExportConfiguration";
    local_.throw_text = plain_text;
    Run(element("", "c-1", request("ExportConfiguration")) +
        element("", "c-2", request("Update")) +
        element("", "c-3", request("SetPolicies") +
                               "<key>PolicyCatalogueClock</key><string>1</string>"));
    local_.throw_on = "SetPolicies";
    Run(element("", "c-4", request("SetPolicies") +
                               "<key>PolicyCatalogueClock</key><string>1</string>"));
    ASSERT_EQ(replies_.replies.size(), 4u);
    EXPECT_EQ(statuses(replies_.replies[0]), (std::vector<std::string>{"Error/1:{}"}));
    // A call that throws is not recorded, so the single SetPolicies listed here comes from c-3,
    // not from c-4.
    EXPECT_EQ(Operations(local_), (std::vector<std::string>{"Update", "SetPolicies"}));
    // The policies' acknowledgement stays in the holder before the error.
    EXPECT_EQ(statuses(replies_.replies[3]),
              (std::vector<std::string>{"Acknowledged", "Error/1:{}"}));
  }
}

// Only a dictionary with both "AgentUUID" and "PolicyHash" becomes a policy: of the three entries,
// the one without a hash and the plain string are dropped. Leaving out "Policies" is no error; the
// machine is called with an empty list.
TEST_F(Commands, PolicyListsAndPolicyData) {
  Run(element("", "c-1",
              request("SetPolicies") +
                  "<key>PolicyCatalogueClock</key><string>clock-7</string><key>Policies</key>"
                  "<array><dict><key>AgentUUID</key><string>a</string><key>PolicyHash</key>"
                  "<string>h</string></dict><dict><key>AgentUUID</key><string>b</string></dict>"
                  "<string>c</string></array>") +
      element("", "c-2",
              request("SetPolicies") + "<key>PolicyCatalogueClock</key><string>8</string>") +
      element("", "c-3",
              request("SetPolicyData") + "<key>PolicyHash</key><string>h</string>"
                                         "<key>PolicyData</key><data>aGVsbG8=</data>") +
      element("", "c-4",
              request("SetPolicyData") + "<key>PolicyHash</key><string>h</string>"
                                         "<key>PolicyData</key><data></data>"));
  ASSERT_EQ(local_.calls.size(), 4u);
  EXPECT_EQ(local_.calls[0].text, "clock-7");
  EXPECT_EQ(local_.calls[0].policies, (MdmPolicyList{{"a", "h"}}));
  EXPECT_TRUE(local_.calls[1].policies.empty());
  // The five bytes of "hello" reach the machine with a zero byte added, and the length of 6 counts
  // it. Empty data gets no such byte and keeps length 0.
  EXPECT_EQ(local_.calls[2].data, std::string("hello\0", 6));
  EXPECT_EQ(local_.calls[2].number, 6);
  EXPECT_EQ(local_.calls[3].number, 0);
  // Code 0 answers the acknowledgement again with what the machine added.
  EXPECT_EQ(statuses(replies_.replies[0]), std::vector<std::string>{"Acknowledged"});
}

// Both arrays are present, though empty, so the error does not come from a missing key. This
// fixture sets up no install type with guest protection, unlike the one below.
TEST_F(Commands, CertificatesNeedGuestProtection) {
  Run(element("", "c-1", request("SetCertificatesAndCrl") +
                             "<key>Certificates</key><array/>"
                             "<key>CertificateRevocationList</key><array/>"));
  ASSERT_EQ(replies_.replies.size(), 1u);
  EXPECT_EQ(statuses(replies_.replies[0]), (std::vector<std::string>{"Error/1:{}"}));
}

// The certificates over the in-memory configuration engine, on an install
// type offering guest protection.
class Certificates : public Commands {
 protected:
  // The install type's record is copied before its flags are changed, which leaves the shared
  // table as it was for other tests. The engine has its tree before the daemon side is created,
  // and the connector's observer is attached last; without that observer nothing could be stored.
  // TearDown undoes these steps in reverse, putting the old install type back before record_ goes
  // away.
  void SetUp() override {
    Commands::SetUp();
    record_ = *itype_record_by_type(ITYPE_TROV);
    record_.sva_enabled = true;
    record_.scanner_enabled = true;
    saved_itype_ = zorvs_itype;
    zorvs_itype = &record_;
    fake_engine::Reset(json_loads(kTree, 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_mdm_attach();
    ASSERT_NE(ce_mdm, nullptr);
  }
  void TearDown() override {
    ce_mdm_release();
    rpc_api_destroy();
    zorvs_itype = saved_itype_;
    Commands::TearDown();
  }
  // Sorted keys and compact output give the same text for the same settings, so two snapshots can
  // be compared as strings.
  std::string Stored() {
    json_t *values = rpc_api_screen_values_get(json_pack("[s]", "plugins.mdm.settings"), 0);
    char *text = json_dumps(values, JSON_SORT_KEYS | JSON_COMPACT);
    const std::string stored = text ? text : "(none)";
    free(text);
    json_decref(values);
    return stored;
  }

  // "hostname" shares the screen with the two arrays to show that storing them leaves other
  // settings alone, and "old" makes a missing replacement visible.
  static constexpr const char *kTree =
      R"({"plugins": {"mdm": {"settings": {"hostname": "kept", "ca_certificates": ["old"],
          "certificate_revocation_list": []}}}})";
  install_type record_{};
  install_type *saved_itype_ = nullptr;
};

// The data value comes back as its base64 text "AQI=" in place of "old". The second command sends
// empty arrays that the engine refuses, so any partial write would change the snapshot.
TEST_F(Certificates, StoredWholeOnlyWhenTheEngineTakesThem) {
  const std::string command = request("SetCertificatesAndCrl") +
                              "<key>Certificates</key><array><data>AQI=</data></array>"
                              "<key>CertificateRevocationList</key><array/>";
  Run(element("", "c-stored", command));
  ASSERT_EQ(replies_.replies.size(), 1u);
  EXPECT_EQ(statuses(replies_.replies[0]), (std::vector<std::string>{"Acknowledged"}));
  const std::string stored = Stored();
  EXPECT_NE(stored.find(R"("ca_certificates":["AQI="])"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("hostname":"kept")"), std::string::npos) << stored;

  // Makes the engine refuse the write, which the command has to report as an error result.
  fake_engine::Fail("values_set");
  Run(element("", "c-refused", request("SetCertificatesAndCrl") +
                                   "<key>Certificates</key><array/>"
                                   "<key>CertificateRevocationList</key><array/>"));
  ASSERT_EQ(replies_.replies.size(), 2u);
  EXPECT_EQ(statuses(replies_.replies[1]), (std::vector<std::string>{"Error/1:{}"}));
  EXPECT_EQ(Stored(), stored);
}

// Neither command carries its keys, yet each must answer with its own error and not stay silent.
TEST_F(Commands, QuarantineRowsAnswerEvenWithoutTheirKeys) {
  Run(element("", "c-1", request("Quarantine")) + element("", "c-2", request("quarantineupload")));
  ASSERT_EQ(replies_.replies.size(), 2u);
  for (const PListNode &reply : replies_.replies)
    EXPECT_EQ(statuses(reply), (std::vector<std::string>{"Error/1:{}"}));
}

}  // namespace
