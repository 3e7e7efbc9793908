// The guest-machine registry, message 120, the guests' protection-status
// announces and request 102.
#include "daemon/guests/sva_machines.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/mgmt/mdm_document.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/scan/vm_policy.h"
#include "daemon/stats/security_status.h"
#include "daemon/stats/status_message.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_operations.h"
#include "ipc/ipc_lists.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"

namespace {

enum : u32 {
  kNoticeMessage = 120,
  kNoticeSize = 40,
  kRefusedEvent = 0x1510007B,
  kMachineCommandFailedEvent = 0x15100194,
  kProductCategoryGuest = 8,
};

enum : u32 {
  kActionApplyPolicy = 1,
  kActionMachineKey = 2,
};

// Makes reading the holder and taking a reference one step; otherwise a replacement could drop the
// last reference in between.
std::mutex sva_machines_lock;
// Read without the lock to tell whether there is a registry at all.
std::atomic<SvaMachines *> holder{nullptr};
std::mutex sva_list_stamp_lock;
std::mutex notice_lock;
u64 sva_machines_notice_counter = 1;

void send_notice(DaemonCon *con, u32 *message) {
  daemon_send(con, kNoticeMessage, 0, message, nullptr, 0);
}
void send_notice(DaemonDest dest, u32 *message) {
  daemon_send(dest, kNoticeMessage, 0, message, nullptr, 0, 0);
}

// Works on its own reference, so a replacement meanwhile cannot free the tree during the counting.
// Without a registry nothing is sent and no stamp is used up.
template <typename Destination>
void notify(Destination destination) {
  SvaMachines *machines = sva_machines_get();
  if (!machines) return;
  u32 message[kNoticeSize / 4] = {kNoticeSize, kNoticeMessage, 0, CLIENT_ID_DAEMON, 0, 0,
                                  machines->Count(), machines->CountProtected()};
  {
    std::lock_guard<std::mutex> hold(notice_lock);
    // Starts at 1 and is split low word first: stamp 1 gives word 8 = 1 and word 9 = 0.
    const u64 stamp = sva_machines_notice_counter++;
    message[8] = static_cast<u32>(stamp);
    message[9] = static_cast<u32>(stamp >> 32);
  }
  send_notice(destination, message);
  machines->Unref();
}

PListNode operating_system_info(const sva_machine_details_t *details) {
  static const char *const kNames[SVA_MACHINE_DETAILS] = {
      "Name", "Version", "Platform", "Type", "ServicePack", "Hostname", "Domain"};
  // Index 5 and up, host name and domain, are left out when empty. A null text is left out at any
  // index, and null details give an empty dictionary.
  constexpr size_t kAlwaysShown = 5;  // shown also when empty
  PListNode info;
  info.type = PLIST_DICT;
  for (size_t i = 0; details && i < SVA_MACHINE_DETAILS; ++i) {
    const char *text = details->text[i];
    if (!text || (i >= kAlwaysShown && !*text)) continue;
    plist_dict_set_string(info.dict, kNames[i], text);
  }
  return info;
}

// Compares and stores under one lock, so two requests with the same stamp cannot both pass. After
// 5, a 4 or another 5 is stale. Without a connection there is no stamp to compare with, and the
// list counts as stale.
bool newer_list(DaemonCon *con, u64 stamp) {
  if (!con) return false;
  std::lock_guard<std::mutex> hold(sva_list_stamp_lock);
  if (stamp <= con->machine_list_stamp) return false;
  con->machine_list_stamp = stamp;
  return true;
}

// Hashes the guest's id and passes the key to the scanner. A non-zero result is logged with the
// last error's text and does not stop the request.
void pass_machine_key(const sva_machine_info_t *machine) {
  u64 key = 0;
  sva_machine_info_hash(reinterpret_cast<const u8 *>(machine->id), 0, 0, &key, nullptr);
  if (engine_scanner_call(ug_zorvs_scanner, engine_op_4109, key) == 0) return;
  EventLogArg uuid("Machine", machine->id);
  EventLogArg reason("Reason", qor_lasterr_text());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kMachineCommandFailedEvent, &uuid,
                  &reason);
}

}  // namespace

SvaMachines::~SvaMachines() { BtreeFree(tree_); }

// Walks the whole tree for an exact match. The record belongs to the registry, so the caller must
// hold its reference for as long as the result is used.
const sva_machine_info_t *SvaMachines::Find(const char *machine) const {
  if (!machine) return nullptr;
  for (btree_node *n = BtreeFirst(tree_); n; n = BtreeNext(n)) {
    const auto *record = static_cast<const sva_machine_info_t *>(BtreeNodeData(n));
    if (strcmp(record->id, machine) == 0) return record;
  }
  return nullptr;
}

u32 SvaMachines::Count() const { return static_cast<u32>(BtreeCount(tree_)); }

u32 SvaMachines::CountProtected() const {
  u32 count = 0;
  for (btree_node *n = BtreeFirst(tree_); n; n = BtreeNext(n))
    if (static_cast<const sva_machine_info_t *>(BtreeNodeData(n))->number != 0) ++count;
  return count;
}

void sva_machines_init() {
  btree *tree = BtreeNew(nullptr, compare_info, sva_machine_info_free);
  if (!tree) abort();
  sva_machines_replace(tree);
}

void sva_machines_destroy() {
  std::lock_guard<std::mutex> hold(sva_machines_lock);
  SvaMachines *machines = holder.exchange(nullptr);
  // This must drop the last reference; a reader that still holds one ends the process.
  if (machines && !machines->Unref()) abort();
}

SvaMachines *sva_machines_get() {
  if (!holder.load()) return nullptr;
  std::lock_guard<std::mutex> hold(sva_machines_lock);
  // Loaded again, because the registry may have been removed since the check made without the
  // lock.
  SvaMachines *machines = holder.load();
  if (machines) machines->Ref();
  return machines;
}

// Takes over the tree, which the new registry's destructor frees. The old one is released outside
// the lock, so freeing a large tree does not hold up readers; those with a reference keep the old
// list until they let go.
void sva_machines_replace(btree *tree) {
  auto *machines = new SvaMachines(tree);
  SvaMachines *previous;
  {
    std::lock_guard<std::mutex> hold(sva_machines_lock);
    previous = holder.exchange(machines);
  }
  if (previous) previous->Unref();
}

void sva_machines_notify(DaemonCon *con) { notify(con); }
void sva_machines_notify(DaemonDest dest) { notify(dest); }

void sva_machines_announce(const SvaMachines *machines, PListNode **holder_doc,
                           const PListNode &status, SvaAnnounceCallback callback, void *user) {
  char vdb_version[24];
  get_vdb_version(vdb_version, sizeof vdb_version);
  PListNode category;
  category.type = PLIST_INTEGER;
  category.integer = kProductCategoryGuest;
  const PListNode vdb = plist_string(vdb_version);
  for (btree_node *n = BtreeFirst(machines->Tree()); n; n = BtreeNext(n)) {
    const auto *machine = static_cast<const sva_machine_info_t *>(BtreeNodeData(n));
    // A fresh copy for each guest, so what the callback adds stays with that guest.
    PListNode entries = status;
    entries.type = PLIST_ARRAY;
    if (callback) callback(machine, &entries, user);
    const PListNode info = operating_system_info(machine->details);
    mdm_plist_add_entry(holder_doc, machine->id, "ProtectionStatus", "ProtectionStatus",
                        &entries, "ProductCategory", &category, "VirusDatabase", &vdb,
                        "OperatingSystemInfo", &info);
  }
}

void sva_machines_list_request(DaemonCon *con, const IpcMessageHeader *msg,
                               ConfigSnapshot *snapshot) {
  u32 action = 0;
  u64 stamp = 0;
  sva_machine_info_t own{};
  // The tree is owned here until it goes to the registry or is freed; each request that gets past
  // the refusal must do exactly one of the two.
  btree *tree = ipc_unpack_machine_list(msg, &action, &own, &stamp);
  if (!tree) {
    EventLogArg reason("Reason", "SVA_MACHINES_LIST");
    daemon_reply_error(con, msg, kRefusedEvent, &reason, nullptr);
    return;
  }
  // Decides just the fate of the list; the action below runs for a stale one too.
  const bool newer = newer_list(con, stamp);
  // Only a message that names the guest carries one to act on.
  if (own.name) {
    if (action == kActionApplyPolicy) vm_policy_apply_machine(&own, msg->sender_value, snapshot);
    if (action == kActionMachineKey) pass_machine_key(&own);
  }
  if (newer) {
    // Replace first: the notice counts whatever registry is in place when it is sent.
    sva_machines_replace(tree);
    sva_machines_notify(DaemonDest::Syscon);
    security_status_update(SECURITY_NOTIFY_ON_CHANGE | SECURITY_NOTIFY_ALWAYS, nullptr);
  } else {
    BtreeFree(tree);
  }
  sva_machine_info_free_name(&own);
}
