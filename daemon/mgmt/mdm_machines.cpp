// The two machine objects, the management task queue and the choice of a
// machine for a command or a client.
#include "daemon/mgmt/mdm_machines.h"

#include <strings.h>

#include "daemon/core/client_kinds.h"

MachineLocal mdm_local_machine;
MachineVMWare mdm_guest_machines;
ThreadQueue mdm_task_queue;

MachineBase *mdm_machine_for_agent(const char *agent_uuid) {
  if (!agent_uuid || !*agent_uuid || strcasecmp(agent_uuid, kMdmLocalAgentUuid) == 0)
    return &mdm_local_machine;
  return &mdm_guest_machines;
}

MachineBase *mdm_machine_for_client(u32 client_id) {
  if (client_id == CLIENT_ID_MDM) return &mdm_guest_machines;
  return &mdm_local_machine;
}

void mdm_machine_report_status(u32 client_id) { mdm_machine_for_client(client_id)->ReportStatus(); }
