// The guests' policy catalogue through its API, with recorders in place of
// the scanner's change callback and of the management agent: assignments
// whose hashes are known or not, policy data arriving, repeated clocks,
// refused data, the policy status and the tokens readers hold.
#include "daemon/guests/policy_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/settings/cecfg_catalogue.h"

namespace {

// Drives the catalogue through its public functions and compares plain text lines. The change
// callback and the document sink each append a line to a function-local static vector, and the
// fixture empties both vectors and sets the sink before each test. Tests assign versions through
// Assign, deliver policies through Data and read them back through Lookup; changes are recorded
// only once a version is complete, so the order of these calls decides what the vectors hold.
std::vector<std::string> &changes() {
  static std::vector<std::string> recorded;
  return recorded;
}
std::vector<std::string> &documents() {
  static std::vector<std::string> recorded;
  return recorded;
}
// What the recorded send reports: 0 for a document taken, 1 for nobody connected.
int deliver = 0;

std::string hash_of(const RefZvsVm *policy) { return policy ? policy->PolicyHash() : "-"; }

// Writes the old hash first although the callback gets the new policy first; a guest that had none
// before reads "vm-a ->h1".
void record_change(const char *machine, RefZvsVm *policy, RefZvsVm *old) {
  changes().push_back(std::string(machine) + " " + hash_of(old) + ">" + hash_of(policy));
}

// One line per announce: its type, agent and members of interest.
int record_document(PListNode **document) {
  std::string line;
  PListArray *announces = *document ? plist_dict_find_array((*document)->dict, "Announces") : nullptr;
  static PListArray none;
  for (PListNode &a : announces ? *announces : none) {
    line += plist_dict_get_string(a.dict, "AnnounceType", "?").first;
    if (auto agent = plist_dict_get_string(a.dict, "AgentUUID", ""); agent.second)
      line += "@" + agent.first;
    // The second value tells a present but empty clock from an absent one, so an empty clock is
    // still recorded as " clock=".
    if (auto clock = plist_dict_get_string(a.dict, "PolicyCatalogueClock", ""); clock.second)
      line += " clock=" + clock.first;
    if (PListArray *hashes = plist_dict_find_array(a.dict, "PolicyHashes"))
      for (const PListNode &h : *hashes) line += " " + h.text;
    line += ";";
  }
  documents().push_back(line);
  return deliver;
}

const char kZero[] = "00000000-0000-0000-0000-000000000000";

std::string policy_reply(const char *policy) {
  return std::string(R"({"jsonrpc": "2.0", "id": 7, "result": {"": )") + policy + "}}";
}

class Catalogue : public testing::Test {
 protected:
  void SetUp() override {
    changes().clear();
    documents().clear();
    deliver = 0;
    catalog_.send_document = record_document;
  }
  // PolicyCatalog has no destructor that drops its versions, so their references are released
  // here.
  void TearDown() override {
    if (catalog_.pending) catalog_.pending->Unref();
    if (VmPolicySnapshot *current = catalog_.current.load()) current->Unref();
  }
  int Assign(const char *clock, const MdmPolicyList &pairs) {
    return policy_catalog_set_policies(&catalog_, nullptr, &cmd_, clock, pairs);
  }
  int Data(const char *hash, const std::string &text) {
    PListNode *holder = nullptr;
    // The length counts the closing NUL, at which the catalogue's copy stops.
    const int result = policy_catalog_set_policy_data(&catalog_, &holder, &cmd_, hash,
                                                      text.c_str(), text.size() + 1);
    acks_ += holder ? 1 : 0;
    plist_ptr_free(&holder);
    return result;
  }
  std::string Lookup(const char *machine) {
    // The lookup returns a referenced policy, so the hash is copied out before the release.
    RefZvsVm *policy = policy_catalog_lookup(&catalog_, machine);
    const std::string hash = hash_of(policy);
    if (policy) policy->Unref();
    return hash;
  }

  PolicyCatalog catalog_{record_change};
  mdm_command_t cmd_{kZero, "cmd-1", 0x2000606};
  int acks_ = 0;
};

TEST_F(Catalogue, UnknownHashesWaitForTheirDataThenInstallTogether) {
  EXPECT_EQ(Assign("c1", {{"vm-b", "h2"}, {"vm-a", "h1"}, {"vm-c", "h2"}}), 1);
  // h2 is assigned to two guests but asked for once, and the sorted set puts h1 first.
  EXPECT_EQ(documents(), std::vector<std::string>{"UnknownPolicy@" + std::string(kZero) + " h1 h2;"});
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(catalog_.current.load(), nullptr);

  // Data nobody waits for is acknowledged and changes nothing.
  EXPECT_EQ(Data("h9", policy_reply("{}")), 0);
  EXPECT_EQ(Data("h1", policy_reply(R"({"plugins": {}})")), 0);
  EXPECT_TRUE(changes().empty()) << "one hash still missing";
  EXPECT_EQ(Lookup("vm-a"), "-");
  EXPECT_EQ(Data("h2", policy_reply("{}")), 0);
  // The three are h9, which nobody awaited, then h1 and h2.
  EXPECT_EQ(acks_, 3);
  EXPECT_EQ(changes(), (std::vector<std::string>{"vm-a ->h1", "vm-b ->h2", "vm-c ->h2"}));
  EXPECT_EQ(Lookup("vm-a"), "h1");
  EXPECT_EQ(Lookup("vm-c"), "h2");
  EXPECT_EQ(Lookup("vm-x"), "-");
}

TEST_F(Catalogue, KnownHashesInstallAtOnceAndOnlyChangedGuestsAreCalled) {
  Assign("c1", {{"vm-a", "h1"}, {"vm-b", "h2"}, {"vm-c", "h1"}});
  Data("h1", policy_reply("{}"));
  Data("h2", policy_reply("{}"));
  changes().clear();
  documents().clear();

  // vm-a keeps h1, vm-b moves to h1, vm-c is dropped, vm-d is new.
  EXPECT_EQ(Assign("c2", {{"vm-a", "h1"}, {"vm-b", "h1"}, {"vm-d", "h2"}}), 1);
  EXPECT_TRUE(documents().empty()) << "nothing is missing";
  // vm-a is absent because its hash is equal in both versions; the rest follows guest-name order,
  // with dropped and new guests merged.
  EXPECT_EQ(changes(), (std::vector<std::string>{"vm-b h2>h1", "vm-c h1>-", "vm-d ->h2"}));

  // The same clock again changes nothing.
  changes().clear();
  EXPECT_EQ(Assign("c2", {{"vm-a", "h2"}}), 1);
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(Lookup("vm-a"), "h1");
}

TEST_F(Catalogue, ANewerPendingVersionKeepsThePoliciesAlreadyReceived) {
  Assign("c1", {{"vm-a", "h1"}, {"vm-b", "h2"}});
  Data("h1", policy_reply("{}"));
  // The pending version is replaced; h1 comes from it, h2 and h3 are missing.
  Assign("c2", {{"vm-a", "h1"}, {"vm-b", "h2"}, {"vm-c", "h3"}});
  EXPECT_EQ(documents().back(), "UnknownPolicy@" + std::string(kZero) + " h2 h3;");
  // The pending clock is the one a repeated assignment is compared with.
  EXPECT_EQ(Assign("c2", {}), 1);
  // Both still land in c2: had the empty list above been taken as a new version, it would have
  // been installed at once with no guests.
  Data("h2", policy_reply("{}"));
  Data("h3", policy_reply("{}"));
  // c1 never became current, so all three guests count as new.
  EXPECT_EQ(changes(), (std::vector<std::string>{"vm-a ->h1", "vm-b ->h2", "vm-c ->h3"}));
}

TEST_F(Catalogue, RefusedDataLeavesTheHashMissing) {
  Assign("c1", {{"vm-a", "h1"}});
  // Text that is no JSON, an error reply, and a result that is not an object.
  const std::string refused[] = {
      "not json",
      R"({"jsonrpc": "2.0", "id": 1, "error": {"code": 1, "message": "no"}})",
      R"({"jsonrpc": "2.0", "id": 1, "result": 5})",
  };
  for (const std::string &text : refused) {
    SCOPED_TRACE(text);
    // A refusal that dropped the hash would show on the next round, since data nobody awaits
    // returns 0.
    EXPECT_EQ(Data("h1", text), 2);
  }
  EXPECT_EQ(acks_, 0) << "a refusal adds no entry";
  EXPECT_EQ(catalog_.current.load(), nullptr);
  // A reply without the "" member installs a policy without values.
  EXPECT_EQ(Data("h1", R"({"jsonrpc": "2.0", "id": 1, "result": {}})"), 0);
  EXPECT_EQ(changes(), std::vector<std::string>{"vm-a ->h1"});
}

TEST_F(Catalogue, PolicyStatusNamesTheClockAndTheMissingHashes) {
  deliver = 1;  // nobody connected: the error line is written, nothing fails
  policy_status_send(&catalog_);
  Assign("c1", {{"vm-a", "h1"}});
  Data("h1", policy_reply("{}"));
  policy_status_send(&catalog_);
  // h2 and h3 are unknown, so c2 stays pending while c1 is current, and the status names c2.
  Assign("c2", {{"vm-a", "h2"}, {"vm-b", "h3"}});
  documents().clear();
  policy_status_send(&catalog_);
  EXPECT_EQ(documents(),
            std::vector<std::string>{"PolicyStatus clock=c2;UnknownPolicy@" + std::string(kZero) +
                                     " h2 h3;"});
}

TEST_F(Catalogue, EmptyClockBeforeAnyAssignment) {
  policy_status_send(&catalog_);
  EXPECT_EQ(documents(), std::vector<std::string>{"PolicyStatus clock=;"});
}

TEST_F(Catalogue, TokensFollowTheCurrentVersionAndKeepOldOnesAlive) {
  // No token and no current version compare equal, so nothing is locked or released.
  EXPECT_EQ(policy_catalog_current_token(&catalog_, nullptr), nullptr);
  Assign("c1", {{"vm-a", "h1"}});
  Data("h1", policy_reply("{}"));
  VmPolicySnapshot *token = policy_catalog_current_token(&catalog_, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(policy_catalog_current_token(&catalog_, token), token);
  EXPECT_FALSE(policy_catalog_release_token(&catalog_, token)) << "current: kept";
  EXPECT_FALSE(policy_catalog_release_token(&catalog_, nullptr));
  EXPECT_EQ(hash_of(policy_snapshot_find(token, "vm-a")), "h1");

  // h1 comes from the current version, so c2 installs at once and the catalogue drops its
  // reference to c1; the token's reference keeps c1 readable.
  Assign("c2", {{"vm-a", "h1"}, {"vm-b", "h1"}});
  // The held version still answers as it did.
  EXPECT_EQ(policy_snapshot_find(token, "vm-b"), nullptr);
  // This gives up the token's reference to c1, so token may be compared afterwards but not read.
  VmPolicySnapshot *next = policy_catalog_current_token(&catalog_, token);
  ASSERT_NE(next, token);
  EXPECT_EQ(hash_of(policy_snapshot_find(next, "vm-b")), "h1");
  EXPECT_EQ(policy_snapshot_find(next, nullptr), nullptr);
  EXPECT_EQ(policy_snapshot_find(nullptr, "vm-b"), nullptr);
  // Released directly because policy_catalog_release_token refuses the current version.
  next->Unref();
}

TEST_F(Catalogue, KeysAreCutToFortyCharacters) {
  const std::string long_hash(50, 'a');
  Assign("c1", {{"vm-a", long_hash}});
  EXPECT_EQ(documents().back(), "UnknownPolicy@" + std::string(kZero) + " " + std::string(40, 'a') + ";");
  // The full 50 characters are passed here; uncut they would match no missing hash and the data
  // would be acknowledged without effect.
  Data(long_hash.c_str(), policy_reply("{}"));
  EXPECT_EQ(Lookup("vm-a"), std::string(40, 'a'));
}

}  // namespace
