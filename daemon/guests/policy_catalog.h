// The catalogue of the guests' own scanner policies: which policy (by hash)
// each guest has under a catalogue version (the clock), the policies
// themselves, and a pending version that waits for policy data it does not
// have yet. A complete version becomes current and every guest whose policy
// changed is handed to the change callback.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "daemon/mgmt/mdm_document.h"
#include "daemon/mgmt/mdm_machines.h"
#include "ipc/refobj.h"
#include "platform/types.h"

class RefZvsVm;

// One catalogue version. Built and completed under the catalogue's mutex;
// immutable once installed as current, so holders of a reference read it
// without a lock.
class VmPolicySnapshot : public RefObj {
 public:
  explicit VmPolicySnapshot(std::string clock) : clock_(std::move(clock)) {}

  const std::string &Clock() const { return clock_; }
  // Guest (at most 40 characters) -> policy hash (at most 40 characters).
  const std::map<std::string, std::string> &Machines() const { return machines_; }
  // Hash -> policy, one reference held on each.
  const std::map<std::string, RefZvsVm *> &Policies() const { return policies_; }
  // The hashes Machines names that Policies lacks, ascending (own copies).
  const std::set<std::string> &Missing() const { return missing_; }

  // Assigns hash to machine (replacing an earlier pair of that machine);
  // the policy is taken from base when base holds it, else the hash is
  // missing.
  void AddMachine(const std::string &machine, const std::string &hash,
                  const VmPolicySnapshot *base);
  // Takes over the caller's reference to policy, replacing one of the same
  // hash, and drops the hash from the missing ones.
  void AddPolicy(RefZvsVm *policy);
  // The policy of the hash, none when this version lacks it.
  RefZvsVm *PolicyOf(const std::string &hash) const;

 protected:
  ~VmPolicySnapshot() override;

 private:
  std::string clock_;
  std::map<std::string, std::string> machines_;
  std::map<std::string, RefZvsVm *> policies_;
  std::set<std::string> missing_;
};

// The guest's own policy in a version it holds (not referenced), or none
// for no snapshot, no machine or a guest without a policy there.
RefZvsVm *policy_snapshot_find(const VmPolicySnapshot *snapshot, const char *machine);

// (machine, new policy, old policy): either may be none.
using PolicyChangeCallback = void (*)(const char *machine, RefZvsVm *policy, RefZvsVm *old);

// Where the guests' status documents go: the management agent ("mdm",
// handle 0, flags 1). The result is the broadcast's (1: nobody connected).
using GuestDocumentSink = int (*)(PListNode **document);
int guest_document_broadcast(PListNode **document);

struct PolicyCatalog {
  explicit PolicyCatalog(PolicyChangeCallback callback) : changed(callback) {}

  std::mutex mutex;
  // Read without the lock by the token compares; changed under it.
  std::atomic<VmPolicySnapshot *> current{nullptr};
  VmPolicySnapshot *pending = nullptr;
  PolicyChangeCallback changed;
  GuestDocumentSink send_document = guest_document_broadcast;
};

// The process's catalogue; its callback is the scanner's per-guest policy
// change.
extern PolicyCatalog ug_policy_catalog;

// "SetPolicies": a new version under clock -> 1 (nothing to reply). The
// clock of the pending (else current) version changes nothing. Unknown
// hashes are announced as "UnknownPolicy" and the version waits for them.
int policy_catalog_set_policies(PolicyCatalog *catalog, PListNode **holder,
                                const mdm_command_t *cmd, const char *clock,
                                const MdmPolicyList &policies);
// "SetPolicyData": the content of one awaited policy, the text of a
// JSON-RPC reply whose result's "" member is the policy -> 0 after an
// acknowledgement went into holder, 2 for data that is not such a reply
// (event 0x1510007B, "Wrong json"; the hash stays missing).
int policy_catalog_set_policy_data(PolicyCatalog *catalog, PListNode **holder,
                                   const mdm_command_t *cmd, const char *hash, const void *data,
                                   u32 length);
// The guest's policy in the current version, referenced; none otherwise.
RefZvsVm *policy_catalog_lookup(PolicyCatalog *catalog, const char *machine);
// token itself while it is current; otherwise it is released and the
// current version (referenced, none when there is none) is returned.
VmPolicySnapshot *policy_catalog_current_token(PolicyCatalog *catalog, VmPolicySnapshot *token);
// Releases a token that is not current -> true; false and nothing done for
// none or the current version.
bool policy_catalog_release_token(PolicyCatalog *catalog, VmPolicySnapshot *token);
// Sends "PolicyStatus" (clock of the pending, else current version) and,
// while policies are missing, "UnknownPolicy"; an error line when no
// management agent took it.
void policy_status_send(PolicyCatalog *catalog);
