// The registry of the guest machines the guest-protection agent protects:
// replaced whole by each newer list the agent sends (request 102), read by
// the scanner's per-guest policy push, told to the consoles (message 120)
// and announced to the management agent as each guest's protection status.
//
// Message 120 (40 bytes): {40, 120, 0, 0x2000120, 0, 0, guests, protected
// guests, notice stamp (u64, low word first)}.
#pragma once

#include <vector>

#include "daemon/core/daemon_reply.h"
#include "daemon/mgmt/plist/plist_node.h"
#include "ipc/guest_machine.h"
#include "ipc/ipc_message.h"
#include "ipc/refobj.h"
#include "platform/btree.h"
#include "platform/types.h"

class ConfigSnapshot;
class DaemonCon;

// One list, immutable once installed.
class SvaMachines : public RefObj {
 public:
  // Takes over tree (of sva_machine_info_t, ordered by compare_info).
  explicit SvaMachines(btree *tree) : tree_(tree) {}

  // The first record whose machine UUID is exactly the text, or none.
  // Valid while the caller holds its reference.
  const sva_machine_info_t *Find(const char *machine) const;
  u32 Count() const;
  // Records whose protection value is not 0.
  u32 CountProtected() const;
  const btree *Tree() const { return tree_; }

 protected:
  ~SvaMachines() override;

 private:
  btree *tree_;
};

// An empty registry, installed at the scanner's start on guest-protection
// installs; destroy drops it at shutdown (a reference still held elsewhere
// ends the process).
void sva_machines_init();
void sva_machines_destroy();
// A counted reference to the registry (released with Unref), or none.
SvaMachines *sva_machines_get();
// Installs a registry of tree; the previous one goes with its last reader.
void sva_machines_replace(btree *tree);

// Message 120 to one connection, nothing without a registry.
void sva_machines_notify(DaemonCon *con);
// Message 120 to every console.
void sva_machines_notify(DaemonDest dest);

// Lets the callback append entries to a guest's "ProtectionStatus" array.
using SvaAnnounceCallback = void (*)(const sva_machine_info_t *machine, PListNode *status,
                                     void *user);
// One "ProtectionStatus" announce per guest of machines, in registry order:
// a copy of status, extended by the callback, with the product category 8,
// the detection-module version and the guest's "OperatingSystemInfo".
void sva_machines_announce(const SvaMachines *machines, PListNode **holder,
                           const PListNode &status, SvaAnnounceCallback callback, void *user);

// Request 102: the agent's whole list with one action (1 apply one guest's
// policy, 2 hand its key to the engine), accepted when its stamp is newer
// than the last one on the same connection. A refused message gets the
// error reply "SVA_MACHINES_LIST"; nothing else is replied.
void sva_machines_list_request(DaemonCon *con, const IpcMessageHeader *msg,
                               ConfigSnapshot *snapshot);
