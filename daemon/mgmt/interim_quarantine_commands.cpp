// Interim quarantine commands: neither is available yet.
#include "daemon/mgmt/mdm_commands.h"

int mdm_cmd_quarantine(const PListDict &, const mdm_command_t *) { return MDM_CMD_UNSUPPORTED; }

int mdm_cmd_quarantine_upload(const PListDict &, const mdm_command_t *, MachineBase *) {
  return MDM_CMD_UNSUPPORTED;
}
