// The guests' policy catalogue: versions built from "SetPolicies", completed
// by "SetPolicyData", installed whole, and the changes they bring handed to
// the scanner outside the catalogue's lock.
#include "daemon/guests/policy_catalog.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "daemon/core/client_kinds.h"
#include "daemon/mgmt/mdm_send.h"
#include "daemon/scan/vm_policy.h"
#include "daemon/settings/cecfg_catalogue.h"
#include "ipc/config_rpc.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

// Builds each new policy version beside the current one and swaps it in once no policy is missing.
// Setting the assignments fills a version from the pending or else the current one, then installs
// it or parks it as pending while the unknown hashes are asked for; awaited policy data completes
// the pending version. Both paths work under the catalogue's mutex but collect the guest changes
// in a list that is run after the unlock, so a callback that looks a policy up does not deadlock
// on the non-recursive mutex.
PolicyCatalog ug_policy_catalog(zvs_vm_change_policy);

namespace {

constexpr u32 kWrongJsonEvent = 0x1510007B;
constexpr size_t kKeyLength = RefZvsVm::kPolicyHashSize - 1;

// The bounded copy the records keep: at most 40 characters.
std::string key_text(std::string_view text) { return std::string(text.substr(0, kKeyLength)); }

// Holds its own references and its own copy of the name because install may release the previous
// version, and with it the last other reference to a dropped policy, before the callback runs.
struct PolicyChange {
  std::string machine;
  RefZvsVm *old_policy;  // referenced, or none
  RefZvsVm *new_policy;  // referenced, or none
};
using ChangeList = std::vector<PolicyChange>;

RefZvsVm *held(RefZvsVm *policy) {
  if (policy) policy->Ref();
  return policy;
}

void add_unknown_policies(PListNode **document, const std::set<std::string> &missing) {
  PListNode hashes;
  hashes.type = PLIST_ARRAY;
  for (const std::string &hash : missing) plist_array_add_string(hashes.array, hash);
  mdm_plist_add_entry(document, kMdmLocalAgentUuid, "UnknownPolicy", "PolicyHashes", &hashes);
}

// Makes version current (under the mutex) and lists the guests whose
// policy differs from the previous current version's.
void install(PolicyCatalog *catalog, ChangeList *changes, VmPolicySnapshot *version) {
  // The new reference must come first: version may be the pending one, whose reference is dropped
  // just below, and without this one it would be destroyed while still in use.
  version->Ref();
  VmPolicySnapshot *previous = catalog->current.exchange(version);
  if (catalog->pending) {
    catalog->pending->Unref();
    catalog->pending = nullptr;
  }
  static const std::map<std::string, std::string> kNone;
  const auto &now = version->Machines();
  // With no previous version the empty map stands in, so the first install lists each guest as
  // new.
  const auto &before = previous ? previous->Machines() : kNone;
  auto a = now.begin();
  auto b = before.begin();
  // Both maps are sorted by guest name, so one pass pairs them. From a=h1, b=h2, c=h1 to a=h1,
  // b=h1, d=h2 it skips a, lists b as changed, c as dropped and d as new.
  while (a != now.end() || b != before.end()) {
    if (b == before.end() || (a != now.end() && a->first < b->first)) {
      changes->push_back({a->first, nullptr, held(version->PolicyOf(a->second))});
      ++a;
    } else if (a == now.end() || b->first < a->first) {
      changes->push_back({b->first, held(previous->PolicyOf(b->second)), nullptr});
      ++b;
    } else {
      if (a->second != b->second)
        changes->push_back({a->first, held(previous->PolicyOf(b->second)),
                            held(version->PolicyOf(a->second))});
      ++a;
      ++b;
    }
  }
  // Released last, since before and the policies found through previous belong to it. Readers that
  // hold a token keep it alive beyond this.
  if (previous) previous->Unref();
}

// Must run without the mutex. The callback gets the policies borrowed; the references go right
// after it returns, so a callback that keeps one needs its own.
void run_changes(PolicyCatalog *catalog, ChangeList *changes) {
  for (PolicyChange &change : *changes) {
    if (catalog->changed) catalog->changed(change.machine.c_str(), change.new_policy, change.old_policy);
    if (change.old_policy) change.old_policy->Unref();
    if (change.new_policy) change.new_policy->Unref();
  }
  changes->clear();
}

}  // namespace

VmPolicySnapshot::~VmPolicySnapshot() {
  for (auto &entry : policies_) entry.second->Unref();
}

void VmPolicySnapshot::AddMachine(const std::string &machine, const std::string &hash,
                                  const VmPolicySnapshot *base) {
  const std::string key = key_text(hash);
  machines_[key_text(machine)] = key;
  if (policies_.count(key)) return;
  // A known policy is shared with base and gets a further reference, because each version releases
  // its own on destruction.
  if (RefZvsVm *known = base ? base->PolicyOf(key) : nullptr) {
    policies_.emplace(key, held(known));
    return;
  }
  missing_.insert(key);
}

void VmPolicySnapshot::AddPolicy(RefZvsVm *policy) {
  const std::string key = key_text(policy->PolicyHash());
  // On a duplicate key emplace leaves the slot as it was, so the old policy is released and the
  // slot takes over the new one.
  auto [slot, added] = policies_.emplace(key, policy);
  if (!added) {
    slot->second->Unref();
    slot->second = policy;
  }
  missing_.erase(key);
}

RefZvsVm *VmPolicySnapshot::PolicyOf(const std::string &hash) const {
  auto found = policies_.find(hash);
  return found == policies_.end() ? nullptr : found->second;
}

RefZvsVm *policy_snapshot_find(const VmPolicySnapshot *snapshot, const char *machine) {
  if (!snapshot || !machine) return nullptr;
  auto assigned = snapshot->Machines().find(key_text(machine));
  return assigned == snapshot->Machines().end() ? nullptr : snapshot->PolicyOf(assigned->second);
}

int guest_document_broadcast(PListNode **document) {
  return mdm_broadcast_plist(document, CLIENT_ID_MDM, 0, 1);
}

int policy_catalog_set_policies(PolicyCatalog *catalog, PListNode **, const mdm_command_t *,
                                const char *clock, const MdmPolicyList &policies) {
  auto *version = new VmPolicySnapshot(clock ? clock : "");
  ChangeList changes;
  VmPolicySnapshot *superseded = nullptr;
  {
    std::lock_guard<std::mutex> hold(catalog->mutex);
    // Pending goes first so that policies already received for it carry over when a newer version
    // replaces it.
    const VmPolicySnapshot *base = catalog->pending ? catalog->pending : catalog->current.load();
    if (base && base->Clock() == version->Clock()) {
      version->Unref();
      return 1;
    }
    for (const auto &[machine, hash] : policies) version->AddMachine(machine, hash, base);
    if (!version->Missing().empty()) {
      PListNode *document = nullptr;
      add_unknown_policies(&document, version->Missing());
      // The sink runs with the mutex held here, so it must not call back into functions that lock
      // the catalogue.
      catalog->send_document(&document);
      plist_ptr_free(&document);
      superseded = catalog->pending;
      catalog->pending = version;
      version = nullptr;
    } else {
      install(catalog, &changes, version);
    }
  }
  if (superseded) superseded->Unref();
  if (version) version->Unref();
  run_changes(catalog, &changes);
  return 1;
}

int policy_catalog_set_policy_data(PolicyCatalog *catalog, PListNode **holder,
                                   const mdm_command_t *cmd, const char *hash, const void *data,
                                   u32 length) {
  ChangeList changes;
  {
    std::lock_guard<std::mutex> hold(catalog->mutex);
    VmPolicySnapshot *pending = catalog->pending;
    const std::string key = key_text(hash ? hash : "");
    // Data for a hash nobody awaits, or without a pending version, is skipped but still
    // acknowledged.
    if (pending && hash && pending->Missing().count(key)) {
      // The command layer ends the data with a NUL; a copy keeps the parse
      // inside length whatever the caller passed.
      const char *bytes = static_cast<const char *>(data);
      const std::string text(bytes ? bytes : "", bytes ? strnlen(bytes, length) : 0);
      json_t *result = json_rpc_parse_reply(text.c_str(), nullptr);
      if (!result) {
        EventLogArg reason("Reason", "Wrong json");
        event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kWrongJsonEvent, &reason);
        return 2;
      }
      // json_object_get lends its result, so the policy is built before the reply is released.
      RefZvsVm *policy = RefZvsVm::New(json_object_get(result, ""), key.c_str());
      json_decref(result);
      pending->AddPolicy(policy);
      if (pending->Missing().empty()) install(catalog, &changes, pending);
    }
    mdm_add_result_ack(holder, cmd);
  }
  run_changes(catalog, &changes);
  return 0;
}

RefZvsVm *policy_catalog_lookup(PolicyCatalog *catalog, const char *machine) {
  std::lock_guard<std::mutex> hold(catalog->mutex);
  // The reference is taken under the mutex, or an install on another thread could release the
  // version and its policy in between.
  return held(policy_snapshot_find(catalog->current.load(), machine));
}

// A held token keeps its version allocated, so no newer version can have its address and comparing
// pointers is enough.
VmPolicySnapshot *policy_catalog_current_token(PolicyCatalog *catalog, VmPolicySnapshot *token) {
  // Also without a catalog (none held, none current): every scan asks.
  if (token == catalog->current.load()) return token;
  policy_catalog_release_token(catalog, token);
  std::lock_guard<std::mutex> hold(catalog->mutex);
  VmPolicySnapshot *current = catalog->current.load();
  if (current) current->Ref();
  return current;
}

bool policy_catalog_release_token(PolicyCatalog *catalog, VmPolicySnapshot *token) {
  if (!token || token == catalog->current.load()) return false;
  token->Unref();
  return true;
}

void policy_status_send(PolicyCatalog *catalog) {
  PListNode *document = nullptr;
  {
    std::lock_guard<std::mutex> hold(catalog->mutex);
    const VmPolicySnapshot *version = catalog->pending ? catalog->pending : catalog->current.load();
    PListNode clock;
    clock.type = PLIST_STRING;
    clock.text = version ? version->Clock() : "";
    mdm_plist_add_entry(&document, nullptr, "PolicyStatus", "PolicyCatalogueClock", &clock);
    if (catalog->pending && !catalog->pending->Missing().empty())
      add_unknown_policies(&document, catalog->pending->Missing());
  }
  if (catalog->send_document(&document) != 0)
    event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error",
                     "Cannot send policy status: no zorvs_mdm  is connected");
  plist_ptr_free(&document);
}
