// The protected guest machines taken together as a management machine:
// scans forwarded to the guest-protection agent, scan logs announced, and
// the status report with every guest's logs. Everything else is not
// available on the guests.
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/core/client_kinds.h"
#include "daemon/guests/sva_link.h"
#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_announce.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/mgmt/guest_dir_walk.h"
#include "daemon/mgmt/mdm_machines.h"
#include "daemon/settings/sched_task.h"
#include "daemon/stats/security_status.h"
#include "platform/btree.h"

namespace {

// Forwards scans to the guests' agent and announces the guests' logs, while updates, settings and
// policy commands are answered with 3, not available. A scan is acknowledged to its sender before
// it is forwarded, so the holder for results stays untouched. Logs are found by walking the guest
// directories below the log data directory; each directory's name also serves as the agent UUID of
// what is announced from it.
constexpr int kNotAvailable = 3;
constexpr u32 kGuestsStatusFlags = 9;
constexpr u32 kThreatLogKind = 0x10001;
constexpr u32 kThreatLogId = 1;

// The walk passes its context as void *, so this must be given the mdm_command_t that
// guest_logs_announce() hands in.
void announce_scan_log(void *cmd, const char *path) {
  zorvs_daemon_disklogs_announce_ondemand(static_cast<const mdm_command_t *>(cmd), path);
}

// One guest's threat log and finished scan logs, to the "mdm" agent.
void guest_logs_announce(void *, const char *dir, const char *name) {
  // No command asked for these logs, so the command UUID is null and only the guest's directory
  // name identifies the sender.
  const mdm_command_t cmd{name, nullptr, CLIENT_ID_MDM};
  char *path = nullptr;
  heap_str_printf(&path, "%s/%s/threatlog.dat", dir, name);
  DisklogVM *log = new DisklogVM(&path, name, kThreatLogKind, kThreatLogId);
  heap_str_free(&path);
  disklog_announce(log, &cmd);
  // The cast only fits the command into the void * context; announce_scan_log() turns it back into
  // a const pointer.
  glob_for_each(announce_scan_log, const_cast<mdm_command_t *>(&cmd), "%s/%s/%s", dir, name,
                "ndl*.dat");
  delete log;
}

}  // namespace

void guest_logs_announce_all() {
  guest_dir_walk(&mdm_guest_machines, disklog_data_dir(), guest_logs_announce, nullptr);
}

// Returns 1 because the acknowledgement has already gone out by itself; 0 would have the caller
// reply with a holder this method never fills.
int MachineVMWare::Scan(PListNode **, const mdm_command_t *cmd, JsonUscanArgs *args, int) {
  mdm_broadcast_ack(cmd);
  // Copies the counted array into strings; with a count of 0 the list is simply empty.
  std::vector<std::string> targets(args->targets.items, args->targets.items + args->targets.count);
  SvaTextSet excludes;
  for (btree_node *node = BtreeFirst(args->excludes); node; node = BtreeNext(node))
    excludes.insert(static_cast<const char *>(node->data));
  sva_send_scan_command(cmd, args->profile, args->readonly != 0, targets, &excludes, 0);
  return 1;
}

int MachineVMWare::Update(PListNode **, const mdm_command_t *, u32) { return kNotAvailable; }
int MachineVMWare::RollbackUpdate(PListNode **, const mdm_command_t *, i64) {
  return kNotAvailable;
}
int MachineVMWare::ExportConfiguration(PListNode **, const mdm_command_t *) {
  return kNotAvailable;
}
int MachineVMWare::SetPolicy(PListNode **, const mdm_command_t *, const void *, u32) {
  return kNotAvailable;
}
int MachineVMWare::SetPolicies(PListNode **, const mdm_command_t *, const char *,
                               const MdmPolicyList &) {
  return kNotAvailable;
}
int MachineVMWare::SetPolicyData(PListNode **, const mdm_command_t *, const char *, const void *,
                                 u32) {
  return kNotAvailable;
}

// Kinds other than scan logs are dropped silently, and so is a scan log that cannot be opened. An
// opened log must be closed through disklog_scan_close().
void MachineVMWare::AnnounceLog(const mdm_command_t *cmd, int log_kind, const char *path) {
  if (log_kind != DISKLOG_SLOT_SCANS) return;
  Disklog *log = disklog_scan_open(path);
  if (!log) return;
  disklog_announce(log, cmd);
  disklog_scan_close(log);
}

void MachineVMWare::ReportStatus() {
  // The status is refreshed before the quarantine and the logs are reported.
  security_status_update(kGuestsStatusFlags, nullptr);
  ReportQuarantine();
  guest_logs_announce_all();
}

bool MachineVMWare::RequiresTargets() { return true; }
