// The two machine objects, the management task queue, the choice of a
// machine for a command or a client, and the acknowledgement sent ahead.
#include "daemon/mgmt/mdm_machines.h"

#include <strings.h>

#include <atomic>

#include "daemon/core/client_kinds.h"
#include "daemon/mgmt/mdm_send.h"

MachineLocal mdm_local_machine;
MachineVMWare mdm_guest_machines;
ThreadQueue mdm_task_queue;

namespace {

std::atomic<MachineBase *> local_machine{&mdm_local_machine};
std::atomic<MachineBase *> guest_machines{&mdm_guest_machines};

}  // namespace

MachineBase *mdm_machine_for_agent(const char *agent_uuid) {
  if (!agent_uuid || !*agent_uuid || strcasecmp(agent_uuid, kMdmLocalAgentUuid) == 0)
    return local_machine.load();
  return guest_machines.load();
}

MachineBase *mdm_machine_for_client(u32 client_id) {
  if (client_id == CLIENT_ID_MDM) return guest_machines.load();
  return local_machine.load();
}

void mdm_machines_replace(MachineBase *local, MachineBase *guests) {
  local_machine.store(local ? local : &mdm_local_machine);
  guest_machines.store(guests ? guests : &mdm_guest_machines);
}

void mdm_broadcast_ack(const mdm_command_t *cmd) {
  PListNode *document = nullptr;
  mdm_add_result_ack(&document, cmd);
  mdm_broadcast_plist(&document, cmd->client_id, 0, 0);
  plist_ptr_free(&document);
}

void mdm_machine_report_status(u32 client_id) { mdm_machine_for_client(client_id)->ReportStatus(); }
