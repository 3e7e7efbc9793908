// Guest policies: the engine scanners their profiles get from our scanning
// module (through the recording entry) and the object a failing context
// leaves behind; the push decided by the comparison of two policies, with
// every argument the two guest-agent commands get recorded; the effective
// policy taken from the settings snapshot of our configuration module.
#include "daemon/scan/vm_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/scan/config_snapshot.h"
#include "daemon/scan/profile_testutil.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/scan/settings_snapshot.h"
#include "ipc/config_rpc.h"

namespace {

using profile_test::recorded;
using profile_test::recorded_lines;

// A parse error is recorded as a non-fatal failure and null is returned, so the test goes on. The
// caller owns the returned document.
json_t *parse(const char *text) {
  json_error_t error;
  json_t *doc = json_loads(text, 0, &error);
  EXPECT_NE(doc, nullptr) << error.text << " in " << text;
  return doc;
}

// --- profile contexts ---

constexpr const char kGuestPolicy[] = R"({
  "daemon": {"settings": {"global_scanner": {"application":
      {"unwanted": 0, "unsafe": 1, "suspicious": 0}}}},
  "plugins": {"fac": {"profile": {"name": "guest-fac"}}},
  "scan": {"ondemand": {"profile": [{"name": "guest-b"}, {"name": "guest-a"}]}}})";

// Runs guest policies against the recording engine. The attach hook is left to each test to
// install, because whether and which hook is present is what the tests vary; the teardown removes
// it.
class GuestContexts : public scan_test::ShimEngine {
 protected:
  void SetUp() override {
    scan_test::ShimEngine::SetUp();
    ug_zorvs_scanner = instance_;
    policy_ = parse(kGuestPolicy);
  }
  void TearDown() override {
    // The hook is process-wide and would otherwise still be attached when the next test creates a
    // policy.
    cecfg_set_profile_ctx_attach(nullptr);
    json_decref(policy_);
    // Cleared before the base class tears down, so the global no longer refers to this fixture's
    // engine by then.
    ug_zorvs_scanner = nullptr;
    scan_test::ShimEngine::TearDown();
  }
  // The profile names the engine got, in the order the scanners were made.
  static std::vector<std::string> NamedProfiles() {
    std::vector<std::string> names;
    // Recorded lines have the form property=value. The prefix is 8 characters long, so
    // 0xE178D='guest-b' yields 'guest-b' with its quotes, which is why the expected names carry
    // them.
    for (const std::string &line : recorded_lines())
      if (line.rfind("0xE178D=", 0) == 0) names.push_back(line.substr(8));
    return names;
  }

  json_t *policy_ = nullptr;
};

// Creates one policy with three profiles and checks from the recorded calls that each got a
// scanner of its own, in a fixed order and with the guest's application settings, and that
// dropping the policy lets all three go.
TEST_F(GuestContexts, EveryProfileGetsItsOwnScannerWithThePolicysApplicationSettings) {
  vm_policy_init();
  // Cleared before the policy is created, so that the counts below cover this policy's scanners
  // alone.
  scan_test::shim().calls.clear();
  RefZvsVm *vm = RefZvsVm::New(policy_, "hash");
  ASSERT_NE(vm, nullptr);

  const ScannerProfile *fac = vm->plugins()->fac()->profile();
  const ScanOndemandTreeScannerProfile *ondemand = vm->scan()->ondemand()->profile();
  ASSERT_EQ(ondemand->Count(), 2);
  const ScannerProfile *profiles[] = {fac, ondemand->At(0), ondemand->At(1)};
  for (const ScannerProfile *profile : profiles) {
    ASSERT_NE(scanner_profile_scanner(profile), nullptr) << profile->NameText();
  }
  EXPECT_NE(scanner_profile_scanner(fac), scanner_profile_scanner(ondemand->At(0)));
  EXPECT_NE(scanner_profile_scanner(ondemand->At(0)), scanner_profile_scanner(ondemand->At(1)));
  // On-access first, then the on-demand profiles in array order.
  EXPECT_EQ(NamedProfiles(), (std::vector<std::string>{"'guest-fac'", "'guest-b'", "'guest-a'"}));
  // Generations are handed out one after another as contexts are attached, so the offsets 1 and 2
  // confirm the order that the recorded names show.
  EXPECT_EQ(scanner_profile_generation(ondemand->At(0)), scanner_profile_generation(fac) + 1);
  EXPECT_EQ(scanner_profile_generation(ondemand->At(1)), scanner_profile_generation(fac) + 2);
  // The guest's own per-application settings, not the appliance's.
  const std::vector<std::string> lines = recorded_lines();
  // The policy sets one of the three application settings to 1 and the other two to 0. Each line
  // is expected three times, once for each profile; a lower count means that some profile missed
  // the guest's settings.
  for (const char *property : {"0x31785=0", "0x3177A=1", "0x3178E=0"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), property), 3) << property;
  }
  EXPECT_EQ(recorded(4029), 3);

  // True means this was the last reference. The policy's destruction takes the profile contexts
  // along, which shows as three recorded 4004 calls, one per scanner.
  EXPECT_TRUE(vm->Unref());
  EXPECT_EQ(recorded(4004), 3);
}

TEST_F(GuestContexts, NoneWithoutAnInstalledAttach) {
  // Set explicitly, so the result does not depend on what ran earlier. The profiles themselves
  // must still be built; only their contexts stay null.
  cecfg_set_profile_ctx_attach(nullptr);
  RefZvsVm *vm = RefZvsVm::New(policy_, "hash");
  EXPECT_EQ(vm->plugins()->fac()->profile()->GetCtx(), nullptr);
  EXPECT_EQ(vm->scan()->ondemand()->profile()->At(1)->GetCtx(), nullptr);
  vm->Unref();
}

// Attaches the real context to the first profile, then fails.
int g_attaches_before_failure = 0;
void attach_then_throw(ScannerProfile *profile, const CeConfiguration *global) {
  // The test is made before the decrement. Starting from 1, the first call sees 1, attaches and
  // leaves 0; the second sees 0 and throws. The throw comes before any attach, so the failing
  // profile has no context to undo.
  if (g_attaches_before_failure-- <= 0) throw std::runtime_error("context refused");
  scanner_profile_attach(profile, global);
}

TEST_F(GuestContexts, AThrowingContextLeavesNoObjectAndReachesTheCaller) {
  // The policy has three profiles, so 0, 1 and 2 make the first, second and third attach fail. A
  // value of 3 would let the creation succeed and the expected exception would not come.
  for (int attached : {0, 1, 2}) {
    cecfg_set_profile_ctx_attach(&attach_then_throw);
    g_attaches_before_failure = attached;
    // Each round starts from an empty record, since the counts below must equal this round's
    // successful attaches alone.
    scan_test::shim().calls.clear();
    // The caller gets no pointer when the creation throws and so has nothing to Unref: whatever
    // was built up to then has to be released during the unwinding.
    EXPECT_THROW(RefZvsVm::New(policy_, "hash"), std::runtime_error) << attached;
    // The scanners made before the failure went with the unwound object;
    // anything else left is a leak the sanitizer reports.
    EXPECT_EQ(recorded(4029), attached);
    EXPECT_EQ(recorded(4004), attached);
  }
}

// --- the push ---

struct Sent {
  std::vector<std::string> lines;
};
// The senders are plain function pointers with no user argument, so the recorders can only reach
// their log through shared state. Push::SetUp empties it for each test.
Sent &sent() {
  static Sent s;
  return s;
}

// Turns every argument into one text line, so a single string comparison in a test covers them
// all. Null and empty stay apart: a null exclusion set reads none and an empty one reads nothing
// between the brackets, while a null machine name becomes a dash.
void record_policy(const sva_machine_info_t *machine, bool scanner_enabled,
                   const std::vector<std::string> *items, u32 section_head,
                   const SvaTextSet *excludes, u32 cache_size, u32 cookie,
                   const SvaNamedValue *extra) {
  std::string line = std::string("policy ") + machine->id + " " + (machine->name ? machine->name : "-");
  line += " scanner=" + std::to_string(scanner_enabled);
  line += std::string(" items=") + (items ? "some" : "none");
  line += " head=" + std::to_string(section_head) + " excludes=[";
  if (excludes) {
    bool first = true;
    for (std::string_view path : *excludes) {
      // The views point into the policy's texts, so the path is copied here. The recorded line
      // then stays valid after the policy has been released.
      line += (first ? "" : ",") + std::string(path);
      first = false;
    }
  } else {
    line += "none";
  }
  line += "] cache=" + std::to_string(cache_size) + " cookie=" + std::to_string(cookie);
  line += std::string(" extra=") + (extra ? "some" : "none");
  sent().lines.push_back(line);
}

// Shares the log with record_policy, so the order of the two commands can be checked as well as
// their content. Neither text may be null, as both are appended directly.
void record_sync(u32 cookie, const char *first, const char *second) {
  sent().lines.push_back("sync " + std::to_string(cookie) + " " + first + " " + second);
}

constexpr const char kMachineId[] = "564d1234-5678-9abc-def0-123456789abc";

// Puts the recorders in place of the real guest link and gives the tests one named machine. The
// senders are process-wide, so the previous ones are kept and restored in TearDown.
class Push : public testing::Test {
 protected:
  void SetUp() override {
    sent().lines.clear();
    previous_ = vm_policy_set_senders({&record_policy, &record_sync});
    snprintf(machine_.id, sizeof machine_.id, "%s", kMachineId);
    machine_.name = instance_;
  }
  void TearDown() override { vm_policy_set_senders(previous_); }

  // A policy document; none for a null text.
  static CeConfiguration *Policy(const char *text) {
    // Null stands for no policy at all, which a push treats differently from a policy without
    // members when it is passed as the old one.
    if (!text) return nullptr;
    json_t *doc = parse(text);
    CeConfiguration *cfg = PluginsSvaVmDefaults::NewFromJson(doc);
    // The document is released right after the conversion; the caller owns only the returned
    // configuration and has to Unref it.
    json_decref(doc);
    return cfg;
  }
  std::string PolicyLine(const char *rest) const {
    return std::string("policy ") + kMachineId + " instance-7 " + rest;
  }
  // The cookie is fixed at 0, because a push sends the synchronisation to all agents even when its
  // policy line carries another cookie.
  std::string SyncLine() const { return std::string("sync 0 ") + kMachineId + " instance-7"; }

  char instance_[16] = "instance-7";
  sva_machine_info_t machine_{};
  VmPolicySenders previous_{};
};

// A guest policy from its scanner values; the remaining text is spliced in
// as further members.
std::string guest(const char *scanner_enabled, const char *cache, const char *excludes,
                  const char *more = "") {
  return std::string(R"({"plugins": {"fac": {"settings": {"scanner_enabled": )") +
         scanner_enabled + R"(, "clean_file_cache": )" + cache +
         R"(}}}, "daemon": {"settings": {"excludes": )" + excludes + "}}" + more + "}";
}

// Each case pushes one policy against an old one and states the whole resulting log. Together the
// cases separate what triggers a send, which is the stored values and the array order of the
// paths, from what is sent, which is a switch of 0 or 1, a 32-bit size and a sorted set of paths.
TEST_F(Push, DecisionTable) {
  // The common starting point: scanner on, a cache of 64 and two exclusions. Most cases change a
  // single value of it, so a failure points at that value.
  const std::string base =
      guest("1", R"({"enabled": 1, "size": 64})",
            R"({"enabled": 1, "files": [{"path": "/srv/a"}, {"path": "/srv/b"}]})");
  struct Case {
    const char *what;
    std::string old_policy;  // "" for none
    std::string policy;      // "" for a policy with no members at all
    u32 cookie;
    const char *sent;        // the policy line's values, or none when only synchronised
  };
  // Some cases send the very values the old policy stood for. Reordered paths differ as arrays but
  // sort to the same set; 4294967360 is 2^32 + 64, so it differs from 64 as a 64-bit value and is
  // still sent as 64. In the mistyped case both sides reduce to zeros and one empty path, so
  // nothing but the synchronisation goes out.
  const Case cases[] = {
      {"no old policy: always sent", "", base, 5,
       "scanner=1 items=none head=1 excludes=[/srv/a,/srv/b] cache=64 cookie=5 extra=none"},
      {"identical", base, base, 0, nullptr},
      {"a change outside the compared values",
       base,
       guest("1", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/a", "infiltration": "x"},
                                         {"path": "/srv/b"}]})",
             R"(, "scan": {"ondemand": {"profile": [{"name": "other"}]}})"),
       0, nullptr},
      {"the same paths reordered", base,
       guest("1", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/b"}, {"path": "/srv/a"}]})"),
       0, "scanner=1 items=none head=1 excludes=[/srv/a,/srv/b] cache=64 cookie=0 extra=none"},
      {"duplicate paths are sent once", base,
       guest("1", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/b"}, {"path": "/srv/a"},
                                         {"path": "/srv/b"}]})"),
       0, "scanner=1 items=none head=1 excludes=[/srv/a,/srv/b] cache=64 cookie=0 extra=none"},
      {"a path changed while exclusions are off", 
       guest("1", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 0, "files": [{"path": "/srv/a"}]})"),
       guest("1", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 0, "files": [{"path": "/srv/c"}]})"),
       0, "scanner=1 items=none head=1 excludes=[] cache=64 cookie=0 extra=none"},
      {"cache off: size 0 whatever size holds", base,
       guest("1", R"({"enabled": 0, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/a"}, {"path": "/srv/b"}]})"),
       0, "scanner=1 items=none head=1 excludes=[/srv/a,/srv/b] cache=0 cookie=0 extra=none"},
      {"a size change alone counts, low 32 bits sent", base,
       guest("1", R"({"enabled": 1, "size": 4294967360})",
             R"({"enabled": 1, "files": [{"path": "/srv/a"}, {"path": "/srv/b"}]})"),
       0, "scanner=1 items=none head=1 excludes=[/srv/a,/srv/b] cache=64 cookie=0 extra=none"},
      {"scanner switch non-zero is 1", guest("0", "{}", "{}"), guest("7", "{}", "{}"), 0,
       "scanner=1 items=none head=1 excludes=[] cache=0 cookie=0 extra=none"},
      {"scanner switch off", base,
       guest("0", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/a"}, {"path": "/srv/b"}]})"),
       0, "scanner=0 items=none head=1 excludes=[/srv/a,/srv/b] cache=64 cookie=0 extra=none"},
      {"one more path", base,
       guest("1", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/a"}, {"path": "/srv/b"}, {"path": "/z"}]})"),
       0, "scanner=1 items=none head=1 excludes=[/srv/a,/srv/b,/z] cache=64 cookie=0 extra=none"},
      {"mistyped members read as 0 or empty", guest("0", "{}", R"({"enabled": 1, "files": [{}]})"),
       guest(R"("yes")", R"({"enabled": "on", "size": [1]})",
             R"({"enabled": 1, "files": [{"path": 5}]})"),
       0, nullptr},
      {"an absent path is an empty text", guest("0", "{}", R"({"enabled": 1, "files": [{}]})"),
       guest("0", "{}", R"({"enabled": 1, "files": [{"path": "/x"}]})"), 0,
       "scanner=0 items=none head=1 excludes=[/x] cache=0 cookie=0 extra=none"},
      {"files that are no array count none", guest("0", "{}", R"({"enabled": 1, "files": []})"),
       guest("0", "{}", R"({"enabled": 1, "files": {"path": "/x"}})"), 0, nullptr},
      {"a policy without members against values", base, "", 0,
       "scanner=0 items=none head=1 excludes=[] cache=0 cookie=0 extra=none"},
  };
  for (const Case &c : cases) {
    sent().lines.clear();
    // An empty text means different things on the two sides: no old policy here, which forces a
    // send, but a policy without members for the new one, which reads as zeros and is compared
    // normally.
    CeConfiguration *old = c.old_policy.empty() ? nullptr : Policy(c.old_policy.c_str());
    CeConfiguration *policy = Policy(c.policy.empty() ? "{}" : c.policy.c_str());
    vm_policy_push(&machine_, policy, old, c.cookie);
    std::vector<std::string> expected;
    if (c.sent) expected.push_back(PolicyLine(c.sent));
    // Expected in every case and after the policy line. Comparing whole vectors also catches a
    // missing, extra or misplaced command.
    expected.push_back(SyncLine());
    EXPECT_EQ(sent().lines, expected) << c.what;
    policy->Unref();
    if (old) old->Unref();
  }
}

// Covers the missing machine at three entry points, then a machine whose name is null.
TEST_F(Push, NothingWithoutAMachineAndAnEmptyInstanceWithoutOne) {
  CeConfiguration *policy = Policy(R"({"plugins": {"fac": {"settings": {"scanner_enabled": 1}}}})");
  vm_policy_push(nullptr, policy, nullptr, 0);
  vm_policy_apply(nullptr, nullptr, nullptr, 0, nullptr);
  vm_policy_apply_machine(nullptr, 0, nullptr);
  EXPECT_TRUE(sent().lines.empty());

  machine_.name = nullptr;
  // The null policy reads as scanner 0 against the old 1, so the values are sent. The two commands
  // treat the missing name differently: the policy command receives the machine record itself,
  // recorded as a dash, while the synchronisation receives an empty text and its line ends in a
  // space.
  vm_policy_push(&machine_, nullptr, policy, 0);
  EXPECT_EQ(sent().lines,
            (std::vector<std::string>{
                std::string("policy ") + kMachineId +
                    " - scanner=0 items=none head=1 excludes=[] cache=0 cookie=0 extra=none",
                std::string("sync 0 ") + kMachineId + " "}));
  policy->Unref();
}

// Without a guest registry a policy change reaches no guest.
TEST_F(Push, APolicyChangeWithoutRegistrySendsNothing) {
  json_t *doc = parse(R"({"plugins": {"fac": {"settings": {"scanner_enabled": 1}}}})");
  RefZvsVm *policy = RefZvsVm::New(doc, "hash");
  // Adding and removing a policy both end at the missing registry, before any value is read. The
  // third call has no machine id and does not even ask for the registry.
  zvs_vm_change_policy(kMachineId, policy, nullptr);
  zvs_vm_change_policy(kMachineId, nullptr, policy);
  zvs_vm_change_policy(nullptr, policy, nullptr);
  EXPECT_TRUE(sent().lines.empty());
  policy->Unref();
  json_decref(doc);
}

// The guests' defaults come from the scanner's settings snapshot.
class Defaults : public Push {
 protected:
  void SetUp() override {
    Push::SetUp();
    // The skip leaves SetUp here with no snapshot built, but TearDown still runs, which is why it
    // asks whether the settings are open before tearing the snapshot down.
    if (!settings_.Open()) GTEST_SKIP() << "product modules not signed";
    Write("plugins.sva.vm_defaults.plugins.fac.settings.scanner_enabled", json_integer(1));
    Write("plugins.sva.vm_defaults.plugins.fac.settings.clean_file_cache",
          json_pack("{s:i,s:i}", "enabled", 1, "size", 32));
    Write("plugins.sva.vm_defaults.daemon.settings.excludes",
          json_pack("{s:i,s:[{s:s}]}", "enabled", 1, "files", "path", "/defaults"));
    // Built after the writes, so the first snapshot already holds the defaults the tests expect.
    cecfg_snapshot_build();
  }
  void TearDown() override {
    if (settings_.IsOpen()) cecfg_snapshot_teardown();
    Push::TearDown();
  }
  static void Write(const char *path, json_t *value) {
    // The o format hands the reference to value over to the packed object, so callers pass a fresh
    // value and must not release it. The reply is released here; json_decref accepts null.
    json_decref(rpc_api_screen_values_set(json_pack("{s:o}", path, value), 0));
  }
  static RefZvsVm *Guest(const char *text) {
    json_t *doc = parse(text);
    RefZvsVm *vm = RefZvsVm::New(doc, "hash");
    // The policy keeps what it needs, so the document can go at once. The returned policy belongs
    // to the test, which has to Unref it.
    json_decref(doc);
    return vm;
  }
  // The configuration module writes every member of the schema, so the
  // defaults are compared against a policy holding exactly their values.
  static constexpr const char *kLikeDefaults = R"({
      "plugins": {"fac": {"settings": {"scanner_enabled": 1,
                                        "clean_file_cache": {"enabled": 1, "size": 32}}}},
      "daemon": {"settings": {"excludes": {"enabled": 1, "files": [{"path": "/defaults"}]}}}})";
  static constexpr const char *kDefaultsSent =
      "scanner=1 items=none head=1 excludes=[/defaults] cache=32";

  confeng_test::ModuleSettings settings_;
};

TEST_F(Defaults, ARemovedPolicyIsComparedWithTheDefaultsAndTheDefaultsSent) {
  ConfigSnapshot view;
  view.Refresh();
  RefZvsVm *removed = Guest(R"({"plugins": {"fac": {"settings": {"scanner_enabled": 0}}}})");
  // The removed policy had the scanner at 0 and the defaults have it at 1, so the comparison finds
  // a difference and the defaults are sent in full, from the view passed in.
  vm_policy_apply(&machine_, nullptr, removed, 0, &view);
  EXPECT_EQ(sent().lines, (std::vector<std::string>{
                              PolicyLine((std::string(kDefaultsSent) + " cookie=0 extra=none").c_str()),
                              SyncLine()}));

  // Without a view, the current snapshot, taken and given back.
  RefZvsVm *like_defaults = Guest(kLikeDefaults);
  CeConfiguration *current = view.Global();
  // Taken while view holds its own reference, so current stays valid for the second reading. An
  // equal count after the push shows that the snapshot taken inside vm_policy_apply was given
  // back.
  const i32 refs = current->RefCount();
  sent().lines.clear();
  vm_policy_apply(&machine_, nullptr, like_defaults, 0, nullptr);
  // The old policy equals the defaults in every compared value, so only the synchronisation is
  // sent.
  EXPECT_EQ(sent().lines, std::vector<std::string>{SyncLine()});
  EXPECT_EQ(current->RefCount(), refs);

  removed->Unref();
  like_defaults->Unref();
  view.Release();
}

TEST_F(Defaults, AGuestsOwnPolicyWinsOverTheDefaults) {
  RefZvsVm *own = Guest(R"({"plugins": {"fac": {"settings": {"scanner_enabled": 0}}}})");
  RefZvsVm *like_defaults = Guest(kLikeDefaults);
  // Had the defaults been used, they would have matched the old policy and no policy line would
  // have appeared. The line with scanner=0 and cookie 4 can therefore only come from the guest's
  // own policy.
  vm_policy_apply(&machine_, own, like_defaults, 4, nullptr);
  EXPECT_EQ(sent().lines,
            (std::vector<std::string>{
                PolicyLine("scanner=0 items=none head=1 excludes=[] cache=0 cookie=4 extra=none"),
                SyncLine()}));
  own->Unref();
  like_defaults->Unref();
}

TEST_F(Defaults, AGuestAskingForItsPolicyAlwaysGetsIt) {
  ConfigSnapshot view;
  view.Refresh();
  // Asks twice with nothing changed in between. Each request is pushed without an old policy, so
  // the second one sends the values again instead of finding them equal.
  for (int ask = 0; ask < 2; ++ask) vm_policy_apply_machine(&machine_, 9, &view);
  const std::string policy = PolicyLine((std::string(kDefaultsSent) + " cookie=9 extra=none").c_str());
  // The policy lines carry the asking agent's cookie 9, while the synchronisation lines keep
  // cookie 0.
  EXPECT_EQ(sent().lines, (std::vector<std::string>{policy, SyncLine(), policy, SyncLine()}));
  view.Release();
}

}  // namespace
