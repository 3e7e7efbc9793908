// The management agents' commands: the processing of one command document
// (request 4096), the command table, and the command handlers that read
// more than one or two keys. Every handler answers a command code.
#pragma once

#include "daemon/mgmt/mdm_document.h"
#include "daemon/mgmt/mdm_machines.h"
#include "platform/types.h"

struct json_t;

enum : int {
  MDM_CMD_REPLY = 0,        // reply with the results holder
  MDM_CMD_ANSWERED = 1,     // answered otherwise, or a task was queued
  MDM_CMD_FAILED = 2,       // an "Error" result
  MDM_CMD_UNSUPPORTED = 3,  // as 2: not available on this machine
};

// Where the processing of one document answers.
class MdmCommandReplies {
 public:
  virtual ~MdmCommandReplies() = default;
  // One command's results (a holder that stayed empty is not sent).
  virtual void Reply(PListNode **results) = 0;
  // The document cannot be processed further.
  virtual void Fail() = 0;
};

// Runs the document's commands one after the other for client_id, each
// answered before the next starts. A document that cannot be read, or an
// element without identity or "Command", writes event 0x15100080 and fails
// the rest; a command that throws is an "Error" result.
void mdm_run_commands(const char *text, u32 client_id, MdmCommandReplies *replies);

// The command table: the handler of the dictionary's "RequestType" (any
// letter case) on the machine the command's agent UUID chooses.
int mdm_execute_command(const PListDict &command, const mdm_command_t *cmd, PListNode **results);

// "SetPolicies", "SetPolicyData" and "SetCertificatesAndCrl".
int mdm_cmd_set_policies(const PListDict &command, const mdm_command_t *cmd, MachineBase *machine,
                         PListNode **results);
int mdm_cmd_set_policy_data(const PListDict &command, const mdm_command_t *cmd,
                            MachineBase *machine, PListNode **results);
int mdm_cmd_set_certificates(const PListDict &command, const mdm_command_t *cmd,
                             MachineBase *machine, PListNode **results);
// Writes both arrays under "plugins.mdm.settings" through the
// configuration engine: 0 once written; 1 without the connector's
// observer, 2 when the engine refused. The arrays stay the caller's.
int mdm_settings_store_certificates(json_t *ca_certificates, json_t *crl);

// "Quarantine" and "QuarantineUpload".
int mdm_cmd_quarantine(const PListDict &command, const mdm_command_t *cmd);
int mdm_cmd_quarantine_upload(const PListDict &command, const mdm_command_t *cmd,
                              MachineBase *machine);
