// The machines that management commands act on: the appliance itself and
// the protected guest machines taken together, two process-wide objects
// chosen by a command's agent UUID or by the requesting client's id; and
// the queue of long-running management tasks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "daemon/core/thread_queue.h"
#include "daemon/mgmt/mdm_document.h"
#include "platform/types.h"

class JsonUscanArgs;

// (agent UUID, policy hash) of each guest a policy list names.
using MdmPolicyList = std::vector<std::pair<std::string, std::string>>;

// Command operations answer 0 (reply with the holder), 1 (answered
// otherwise), 2 (failed) or 3 (not available on this machine).
class MachineBase {
 public:
  virtual void ReportQuarantine() = 0;
  virtual int Upload(const char *agent_uuid, const char *object_hash, const char *upload_path,
                     const char *upload_user, const char *upload_password,
                     const char *archive_password, char *out_path, size_t out_size) = 0;
  virtual int Scan(PListNode **results, const mdm_command_t *cmd, JsonUscanArgs *args,
                   int reserved) = 0;
  virtual int Update(PListNode **results, const mdm_command_t *cmd, u32 clear_cache) = 0;
  virtual int RollbackUpdate(PListNode **results, const mdm_command_t *cmd, i64 time) = 0;
  virtual int ExportConfiguration(PListNode **results, const mdm_command_t *cmd) = 0;
  virtual int SetPolicy(PListNode **results, const mdm_command_t *cmd, const void *data,
                        u32 length) = 0;
  virtual int SetPolicies(PListNode **results, const mdm_command_t *cmd, const char *clock,
                          const MdmPolicyList &policies) = 0;
  virtual int SetPolicyData(PListNode **results, const mdm_command_t *cmd, const char *hash,
                            const void *data, u32 length) = 0;
  virtual void AnnounceLog(const mdm_command_t *cmd, int log_kind, const char *path) = 0;
  virtual void ReportStatus() = 0;
  virtual bool RequiresTargets() = 0;
  virtual ~MachineBase() = default;
};

class MachineLocal : public MachineBase {
 public:
  void ReportQuarantine() override;
  int Upload(const char *agent_uuid, const char *object_hash, const char *upload_path,
             const char *upload_user, const char *upload_password, const char *archive_password,
             char *out_path, size_t out_size) override;
  int Scan(PListNode **results, const mdm_command_t *cmd, JsonUscanArgs *args,
           int reserved) override;
  int Update(PListNode **results, const mdm_command_t *cmd, u32 clear_cache) override;
  int RollbackUpdate(PListNode **results, const mdm_command_t *cmd, i64 time) override;
  int ExportConfiguration(PListNode **results, const mdm_command_t *cmd) override;
  int SetPolicy(PListNode **results, const mdm_command_t *cmd, const void *data,
                u32 length) override;
  int SetPolicies(PListNode **results, const mdm_command_t *cmd, const char *clock,
                  const MdmPolicyList &policies) override;
  int SetPolicyData(PListNode **results, const mdm_command_t *cmd, const char *hash,
                    const void *data, u32 length) override;
  void AnnounceLog(const mdm_command_t *cmd, int log_kind, const char *path) override;
  void ReportStatus() override;
  bool RequiresTargets() override;
};

class MachineVMWare : public MachineBase {
 public:
  void ReportQuarantine() override;
  int Upload(const char *agent_uuid, const char *object_hash, const char *upload_path,
             const char *upload_user, const char *upload_password, const char *archive_password,
             char *out_path, size_t out_size) override;
  int Scan(PListNode **results, const mdm_command_t *cmd, JsonUscanArgs *args,
           int reserved) override;
  int Update(PListNode **results, const mdm_command_t *cmd, u32 clear_cache) override;
  int RollbackUpdate(PListNode **results, const mdm_command_t *cmd, i64 time) override;
  int ExportConfiguration(PListNode **results, const mdm_command_t *cmd) override;
  int SetPolicy(PListNode **results, const mdm_command_t *cmd, const void *data,
                u32 length) override;
  int SetPolicies(PListNode **results, const mdm_command_t *cmd, const char *clock,
                  const MdmPolicyList &policies) override;
  int SetPolicyData(PListNode **results, const mdm_command_t *cmd, const char *hash,
                    const void *data, u32 length) override;
  void AnnounceLog(const mdm_command_t *cmd, int log_kind, const char *path) override;
  void ReportStatus() override;
  bool RequiresTargets() override;
};

extern MachineLocal mdm_local_machine;
extern MachineVMWare mdm_guest_machines;
extern ThreadQueue mdm_task_queue;

// The local machine for an empty agent UUID or the zero UUID in any letter
// case, else the guests.
MachineBase *mdm_machine_for_agent(const char *agent_uuid);
// The guests for the "mdm" agent's id, else the local machine.
MachineBase *mdm_machine_for_client(u32 client_id);
// The chosen machine's ReportStatus.
void mdm_machine_report_status(u32 client_id);
// Tests put recording machines in place of the two objects; none restores
// the object.
void mdm_machines_replace(MachineBase *local, MachineBase *guests);

// An "Acknowledged" result in a document of its own, sent at once to the
// command's client.
void mdm_broadcast_ack(const mdm_command_t *cmd);
// Every guest's threat log and finished scan logs, to the "mdm" agent.
void guest_logs_announce_all();
