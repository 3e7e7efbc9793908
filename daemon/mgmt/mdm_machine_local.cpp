// The appliance as a management machine: scans through the scheduler's
// scan action, updates and rollbacks through the update requests and
// queue, the settings' export and import, the guests' policy catalogue,
// and the status report with every disk log.
#include <string.h>

#include <cstdlib>

#include "daemon/config/ce_engine.h"
#include "daemon/core/client_kinds.h"
#include "daemon/guests/policy_catalog.h"
#include "daemon/logs/disklog_announce.h"
#include "daemon/mgmt/mdm_machines.h"
#include "daemon/observers/ce_registry.h"
#include "daemon/stats/security_status.h"
#include "daemon/tasks/task_actions.h"
#include "daemon/update/requests/update_queue.h"
#include "platform/components.h"

namespace {

// The management server's settings document.
constexpr u32 kSettingsFormat = 0;
constexpr u32 kLocalStatusFlags = 11;

// The braces fill SchedCommon by position, so the order of agent, command and client must follow
// its declaration.
SchedCommon common_of(const mdm_command_t *cmd) {
  return {cmd->agent_uuid, cmd->command_uuid, cmd->client_id};
}

}  // namespace

int MachineLocal::Scan(PListNode **, const mdm_command_t *cmd, JsonUscanArgs *args,
                       int reserved) {
  // An appliance protecting guests scans them, never itself.
  if (itype_has_sva(1)) return 3;
  // Comes after the check above, so a refused scan is never acknowledged, and before the scan
  // action, so the client hears of the acceptance first.
  mdm_broadcast_ack(cmd);
  sched_scan_action(static_cast<u32>(reserved), common_of(cmd), *args);
  return 1;
}

// Any non-zero clear_cache selects the clean update. The acknowledgement goes into the caller's
// holder and 0 asks for it to be sent, unlike Scan(), which sends its own and returns 1.
int MachineLocal::Update(PListNode **results, const mdm_command_t *cmd, u32 clear_cache) {
  if (clear_cache != 0)
    sched_request_clean_update(0, common_of(cmd));
  else
    sched_request_update(0, common_of(cmd));
  mdm_add_result_ack(results, cmd);
  return 0;
}

int MachineLocal::RollbackUpdate(PListNode **, const mdm_command_t *cmd, i64 time) {
  mdm_broadcast_ack(cmd);
  // Zero is no rollback of length zero: it queues the task that resumes updates.
  if (time != 0) {
    // The task takes the 64-bit value as low and high halves: 86400 becomes 86400 and 0, while
    // 4294967298 (2^32 + 2) becomes 2 and 1.
    const u64 duration = static_cast<u64>(time);
    UpdMgr->AddTask(new UpdateMgrTaskRollback(static_cast<u32>(duration),
                                              static_cast<u32>(duration >> 32),
                                              cmd->command_uuid));
  } else {
    UpdMgr->AddTask(new UpdateMgrTaskResume(cmd->command_uuid));
  }
  return 1;
}

int MachineLocal::ExportConfiguration(PListNode **results, const mdm_command_t *cmd) {
  char *text = nullptr;
  size_t length = 0;
  // Success without a text counts as failure too. The result is still 0, since the error entry is
  // the reply; free() accepts the null pointer.
  if (ce_engine_export_settings(kSettingsFormat, &text, &length) != 0 || !text) {
    free(text);
    mdm_add_result_error(results, cmd, 0, nullptr);
    return 0;
  }
  PListNode data;
  data.type = PLIST_DATA;
  // The explicit length keeps bytes after an embedded NUL, which a plain string assignment would
  // cut off.
  data.text.assign(text, length);
  // The export carries the settings' secrets.
  explicit_bzero(text, length);
  free(text);
  mdm_add_result_member(results, cmd, "Data", &data);
  // The result entry holds its own copy by now, so this clears only the second local one. Wiping
  // it before the call above would export nothing.
  plist_wipe(&data);
  return 0;
}

int MachineLocal::SetPolicy(PListNode **results, const mdm_command_t *cmd, const void *data,
                            u32 length) {
  // Both outcomes return 0: a failed import reaches the sender as an "Error" entry without code or
  // description, not through the return value.
  if (confeng_import_and_notify(data, length, kSettingsFormat) == 0)
    mdm_add_result_ack(results, cmd);
  else
    mdm_add_result_error(results, cmd, 0, nullptr);
  return 0;
}

int MachineLocal::SetPolicies(PListNode **results, const mdm_command_t *cmd, const char *clock,
                              const MdmPolicyList &policies) {
  // The catalogue fills the holder and its return value is passed on as this command's answer, as
  // in SetPolicyData().
  return policy_catalog_set_policies(&ug_policy_catalog, results, cmd, clock, policies);
}

int MachineLocal::SetPolicyData(PListNode **results, const mdm_command_t *cmd, const char *hash,
                                const void *data, u32 length) {
  return policy_catalog_set_policy_data(&ug_policy_catalog, results, cmd, hash, data, length);
}

void MachineLocal::AnnounceLog(const mdm_command_t *cmd, int log_kind, const char *path) {
  disklog_announce_one(cmd, log_kind, path);
}

void MachineLocal::ReportStatus() {
  security_status_update(kLocalStatusFlags, nullptr);
  ReportQuarantine();
  // The report answers no command, so the command UUID is null and the logs go out under the
  // appliance's own agent UUID.
  const mdm_command_t to_agent{kMdmLocalAgentUuid, nullptr, CLIENT_ID_ZALG2};
  disklog_announce_all(&to_agent);
}

bool MachineLocal::RequiresTargets() { return false; }
