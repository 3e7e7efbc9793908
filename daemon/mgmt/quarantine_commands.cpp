// The quarantine commands: "Quarantine" passes an engine quarantine request
// through, "QuarantineUpload" queues an upload task that runs on the
// management task queue, one at a time; and the "QuarantineChanged"
// announce. Passwords stay in owned copies that are wiped once used and
// never reach a log.
#include <strings.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/core/client_kinds.h"
#include "daemon/mgmt/mdm_command_readers.h"
#include "daemon/mgmt/mdm_commands.h"
#include "daemon/mgmt/mdm_machines.h"
#include "daemon/mgmt/mdm_send.h"
#include "daemon/mgmt/mdm_task_status.h"
#include "daemon/mgmt/quarantine_commands.h"
#include "daemon/quarantine/quarantine_owner.h"
#include "daemon/quarantine/quarantine_upload.h"
#include "platform/base64.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kRandomFailedEvent = 0x1510005A;
constexpr size_t kPasswordBytes = 8;
// Twelve characters and the terminator need 13 of these bytes.
constexpr size_t kPasswordSize = 20;
constexpr size_t kReportedPathSize = 4096;

void wipe(std::string *secret) {
  if (!secret->empty()) explicit_bzero(&(*secret)[0], secret->size());
}

// The archive password made from random bytes as base64 (12 characters).
bool make_password(char (&out)[kPasswordSize]) {
  unsigned char bytes[kPasswordBytes];
  // A short read counts as a failure too, as the password would then rest partly on unset bytes.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kRandomFailedEvent, &reason);
    return false;
  }
  size_t length = 0;
  const bool encoded = Base64Encode(bytes, sizeof bytes, out, sizeof out, &length) != 0;
  explicit_bzero(bytes, sizeof bytes);
  return encoded;
}

const char *or_none(const char *text) { return text && *text ? text : nullptr; }

// The quarantine owner of a command: a command without a machine is the
// appliance's, whose quarantine is kept under the zero UUID.
const char *owner_of(const char *agent_uuid) {
  return agent_uuid && *agent_uuid ? agent_uuid : kMdmLocalAgentUuid;
}

// The owner's machine UUID; the appliance's for none or an empty one.
const char *owner_machine() {
  const char *uuid = nullptr;
  return GetTsdQuarUuid(&uuid) && *uuid ? uuid : kMdmLocalAgentUuid;
}

// One queued upload: owned copies of the command's texts and record.
class QuarantineUpload : public ThreadQueueTask {
 public:
  QuarantineUpload(const std::string &hash, const std::string &object_password,
                   const std::string &path, const std::string &user,
                   const std::string &upload_password, MachineBase *machine,
                   const mdm_command_t *cmd)
      : hash_(hash),
        object_password_(object_password),
        path_(path),
        user_(user),
        upload_password_(upload_password),
        machine_(machine),
        agent_uuid_(cmd->agent_uuid ? cmd->agent_uuid : ""),
        command_uuid_(cmd->command_uuid ? cmd->command_uuid : ""),
        has_command_uuid_(cmd->command_uuid != nullptr),
        client_id_(cmd->client_id) {}
  // Wipes the passwords whether or not the task ever ran.
  ~QuarantineUpload() override {
    wipe(&object_password_);
    wipe(&upload_password_);
  }

  void Run() override {
    // The command is rebuilt from the members, because the original may be gone by the time the
    // queue gets here. An absent command UUID is passed on as null, not as an empty text. The
    // agent UUID loses that difference, which owner_of does not make either.
    const mdm_command_t cmd{agent_uuid_.c_str(), has_command_uuid_ ? command_uuid_.c_str() : nullptr,
                            client_id_};
    QuarantineOwnerScope owner(1, nullptr, owner_of(agent_uuid_.c_str()));
    quarantine_upload_run(machine_, &cmd, hash_.c_str(), object_password_.c_str(), path_.c_str(),
                          user_.c_str(), upload_password_.c_str());
  }

 private:
  std::string hash_, object_password_, path_, user_, upload_password_;
  // Only the pointer is kept, so the machine has to outlive the task.
  MachineBase *machine_;
  std::string agent_uuid_, command_uuid_;
  bool has_command_uuid_;
  u32 client_id_;
};

}  // namespace

int mdm_cmd_quarantine(const PListDict &command, const mdm_command_t *cmd) {
  std::string request;
  // Nothing has been sent yet, so this failure is left to the caller. After the acknowledgement,
  // failures travel as a task status and the command counts as answered.
  if (!mdm_read_data(command, "Data", &request)) return MDM_CMD_FAILED;
  mdm_broadcast_ack(cmd);
  mdm_send_task_status(cmd, MDM_TASK_RUNNING, 0);
  QuarantineOwnerScope owner(1, nullptr, owner_of(cmd->agent_uuid));
  // Starts as null so that the free below is harmless if the engine sets no answer.
  char *answer = nullptr;
  // The engine reads the request up to and with its terminator.
  if (quar_request_answer(request.c_str(), request.size() + 1, &answer) != 0) {
    mdm_send_task_status(cmd, MDM_TASK_FAILED, 0);
  } else {
    const PListNode data = plist_data(answer);
    mdm_send_task_status_with(cmd, MDM_TASK_FINISHED, "Data", &data);
  }
  free(answer);
  return MDM_CMD_ANSWERED;
}

// The hash and the upload path are required; the other three texts may be missing, as their read
// results are ignored. The acknowledgement goes out before the task is queued, so it precedes the
// running status.
int mdm_cmd_quarantine_upload(const PListDict &command, const mdm_command_t *cmd,
                              MachineBase *machine) {
  std::string hash, object_password, path, user, upload_password;
  if (!mdm_read_string(command, "ObjectHash", &hash)) return MDM_CMD_FAILED;
  mdm_read_string(command, "ObjectPassword", &object_password);
  if (!mdm_read_string(command, "UploadPath", &path)) {
    // The object password may have been read by now; the earlier exit comes before any password.
    wipe(&object_password);
    return MDM_CMD_FAILED;
  }
  mdm_read_string(command, "UploadUser", &user);
  mdm_read_string(command, "UploadPassword", &upload_password);
  mdm_broadcast_ack(cmd);
  mdm_task_queue.AddTask(
      new QuarantineUpload(hash, object_password, path, user, upload_password, machine, cmd));
  // The task made its own copies when it was constructed, so these are no longer needed, even if
  // it has yet to run.
  wipe(&object_password);
  wipe(&upload_password);
  return MDM_CMD_ANSWERED;
}

// Takes one upload from start to report: a running status, the archive password, the upload, then
// failed or finished, and after finished a QuarantineUpload document with hash, reported path and
// password. The outcome travels in these messages; the return value is 1 either way.
int quarantine_upload_run(MachineBase *machine, const mdm_command_t *cmd, const char *object_hash,
                          const char *object_password, const char *upload_path,
                          const char *upload_user, const char *upload_password) {
  mdm_send_task_status(cmd, MDM_TASK_RUNNING, 0);
  // No object leaves unencrypted: a missing archive password is made up
  // and reported to the agent with the upload.
  char generated[kPasswordSize] = "";
  const bool given = object_password && *object_password;
  // Without a given password this points at a buffer that is still empty; make_password fills it
  // before the upload reads it.
  const char *password = given ? object_password : generated;
  char reported[kReportedPathSize] = "";
  int rc = -1;
  // With a given password no random bytes are drawn. If none can be made, rc stays -1 and the
  // upload is not tried.
  if (given || make_password(generated)) {
    rc = machine->Upload(cmd->agent_uuid, object_hash, upload_path, or_none(upload_user),
                         or_none(upload_password), password, reported, sizeof reported);
  }
  if (rc != 0) {
    mdm_send_task_status(cmd, MDM_TASK_FAILED, 0);
  } else {
    mdm_send_task_status(cmd, MDM_TASK_FINISHED, 0);
    PListNode *document = nullptr;
    const PListNode command_uuid = plist_string(cmd->command_uuid);
    const PListNode hash = plist_string(object_hash);
    const PListNode path = plist_string(reported);
    PListNode secret = plist_string(password);
    mdm_plist_add_entry(&document, cmd->agent_uuid, "QuarantineUpload", "CommandUUID",
                        &command_uuid, "UploadedObjectHash", &hash, "UploadedFilePath", &path,
                        "UploadedFilePassword", &secret);
    mdm_broadcast_plist(&document, cmd->client_id, 0, 0);
    plist_wipe(&secret);
    plist_ptr_free(&document);
  }
  // Runs on both outcomes, since a failed upload leaves a made-up password here as well.
  explicit_bzero(generated, sizeof generated);
  return 1;
}

// Adds a QuarantineChanged entry with the quarantine information to the document in holder.
// Returns 0 when that was done, and -1, with no entry added, when there is no quarantine owner or
// the information cannot be had.
int mdm_add_quarantine_changed(PListNode **holder) {
  if (!quarantine_owner()) return -1;
  const char *uuid = owner_machine();
  const char *machine = uuid;
  // In this case the information is asked for with a null machine, and the entry goes under the
  // zero UUID whatever owner is set.
  if (!itype_has_sva(1)) {
    uuid = kMdmLocalAgentUuid;
    machine = nullptr;
  }
  char *answer = nullptr;
  if (quarantine_getinfo(machine, &answer) != 0) return -1;
  const PListNode data = plist_data(answer);
  mdm_plist_add_entry(holder, uuid, "QuarantineChanged", "Data", &data);
  free(answer);
  return 0;
}

void mdm_send_quarantine() {
  // A missing or empty owner UUID has become the zero UUID in owner_machine, so it does not count
  // as a guest.
  const bool guest = strcasecmp(owner_machine(), kMdmLocalAgentUuid) != 0;
  PListNode *document = nullptr;
  if (mdm_add_quarantine_changed(&document) == 0) {
    mdm_broadcast_plist(&document, guest ? CLIENT_ID_MDM : CLIENT_ID_ZALG2, 0, guest ? 1 : 0);
  }
  plist_ptr_free(&document);
}
