// The management side of the quarantine: the "QuarantineChanged" announce
// of the calling thread's quarantine owner, and the body of the upload task
// that the "QuarantineUpload" command queues (the commands themselves are
// declared with the command table, mdm_commands.h).
#pragma once

#include "daemon/mgmt/mdm_document.h"

class MachineBase;

// Announces the quarantine of the thread's owner: a guest's to the "mdm"
// agent (flags 1), the appliance's to "zalg2" (flags 0). Nothing without an
// owner or when the engine cannot list it.
void mdm_send_quarantine();
// Appends the owner's "QuarantineChanged" announce to *holder: 0, or -1
// without an owner or when the engine cannot list it.
int mdm_add_quarantine_changed(PListNode **holder);

// The upload task's body for cmd on machine: task status 0, the machine's
// Upload, then task status 1 with the "QuarantineUpload" announce, or task
// status 2. An absent or empty object password is replaced by a generated
// one, which the announce reports. Returns 1.
int quarantine_upload_run(MachineBase *machine, const mdm_command_t *cmd, const char *object_hash,
                          const char *object_password, const char *upload_path,
                          const char *upload_user, const char *upload_password);
