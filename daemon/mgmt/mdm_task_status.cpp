// Task status documents and request 101 with its close callback.
#include "daemon/mgmt/mdm_task_status.h"

#include <cstdlib>
#include <cstring>

#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/mgmt/mdm_send.h"

namespace {

// Builds task status documents, broadcasts them to one client kind and relays the statuses other
// processes report. A "running" report leaves a close callback on the reporter's connection, and a
// later report with another status removes it by command UUID. If the connection closes first, the
// callback sends the failed status through the same mdm_send_task_status.
constexpr u32 kRequestType = 101;
constexpr u32 kMinimumLength = 44;

enum : unsigned {
  kWordType = 1,
  kWordHandle = 2,
  kWordErrorPayload = 5,
  kWordStatus = 6,
  kWordAgent = 7,
  kWordCommand = 8,
  kWordClient = 9,
  kWordErrorCode = 10,
};

// The callback outlives the request, so it needs its own texts. Aborting instead of returning null
// lets Matches compare without a check.
char *copy(const char *text) {
  char *owned = strdup(text);
  if (!owned) abort();
  return owned;
}

// Reports the task as failed when the reporting process's connection
// closes before its final status.
class TaskStatusStartCloseCallback : public DaemonConCloseCallback {
 public:
  TaskStatusStartCloseCallback(const char *agent_uuid, const char *command_uuid, u32 client_id)
      : agent_uuid_(copy(agent_uuid)), command_uuid_(copy(command_uuid)), client_id_(client_id) {}

  void OnClose(DaemonCon *con, CRQueue *) override {
    if (!con) return;
    const mdm_command_t cmd{agent_uuid_, command_uuid_, client_id_};
    mdm_send_task_status(&cmd, MDM_TASK_FAILED, kMdmTaskReporterGone);
  }

  // The key is a command UUID as text, compared exactly; agent and client id play no part.
  bool Matches(const void *key) override {
    return key && strcmp(static_cast<const char *>(key), command_uuid_) == 0;
  }

 protected:
  ~TaskStatusStartCloseCallback() override {
    free(agent_uuid_);
    free(command_uuid_);
  }

 private:
  char *agent_uuid_;
  char *command_uuid_;
  u32 client_id_;
};

u32 word(const IpcMessageHeader *msg, unsigned n) {
  u32 value = 0;
  daemon_msg_word(msg, n, &value);
  return value;
}

// Offset 0 stands for no text and gives null; it would otherwise point at the message's own
// header.
const char *text_at(const IpcMessageHeader *msg, unsigned n) {
  const u32 offset = word(msg, n);
  return offset ? ipc_msg_get_string(msg, offset) : nullptr;
}

// Sending leaves the document to its owner, so it is freed here whether or not anybody got it.
void send_document(PListNode **document, u32 client_id) {
  mdm_broadcast_plist(document, client_id, 0, 0);
  plist_ptr_free(document);
}

}  // namespace

void mdm_send_task_status(const mdm_command_t *cmd, u32 status, u32 error_code) {
  if (cmd->client_id == 0) return;
  PListNode *document = nullptr;
  mdm_add_task_status(&document, cmd, status, error_code);
  send_document(&document, cmd->client_id);
}

void mdm_send_task_status_with(const mdm_command_t *cmd, u32 status, const char *name,
                               const PListNode *value) {
  if (cmd->client_id == 0) return;
  PListNode command;
  command.type = PLIST_STRING;
  // A std::string cannot be built from null, so a missing UUID becomes an empty text.
  command.text = cmd->command_uuid ? cmd->command_uuid : "";
  PListNode task_status;
  task_status.type = PLIST_INTEGER;
  task_status.integer = status;
  PListNode *document = nullptr;
  mdm_plist_add_entry(&document, cmd->agent_uuid, "TaskStatus", "CommandUUID", &command,
                      "TaskStatus", &task_status, name, value);
  send_document(&document, cmd->client_id);
}

void mdm_task_start_request(DaemonCon *con, const IpcMessageHeader *msg) {
  // 44 bytes cover words 0 to 10, the last one read here. A message failing these checks gets no
  // reply.
  if (msg->size < kMinimumLength || word(msg, kWordType) != kRequestType ||
      word(msg, kWordErrorPayload) != 0)
    return;
  const u32 client_id = word(msg, kWordClient);
  const char *command_uuid = text_at(msg, kWordCommand);
  // Without a command text there is nothing to report the status for.
  if (client_id != 0 && command_uuid) {
    const char *agent_uuid = text_at(msg, kWordAgent);
    const u32 status = word(msg, kWordStatus);
    const mdm_command_t cmd{agent_uuid, command_uuid, client_id};
    mdm_send_task_status(&cmd, status, word(msg, kWordErrorCode));
    if (con && status == MDM_TASK_RUNNING) {
      // The callback copies its texts and cannot take null, so a missing agent UUID becomes the
      // local agent's.
      con->AddCloseCallback(new TaskStatusStartCloseCallback(
          agent_uuid ? agent_uuid : kMdmLocalAgentUuid, command_uuid, client_id));
    } else if (con) {
      // Any status but "running" counts as final here.
      con->RemoveCloseCallbacks(command_uuid);
    }
  }
  // Answers even when client id or command UUID was missing and nothing was relayed.
  daemon_send_string(con, kRequestType, word(msg, kWordHandle), nullptr, nullptr);
}
