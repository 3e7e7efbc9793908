// Processing a command document of request 4096: the failure guard around
// the document, the command guard around each command, and the command
// table with the scan, update, rollback, export and policy rows.
#include "daemon/mgmt/mdm_commands.h"

#include <jansson.h>
#include <strings.h>

#include <exception>
#include <string>
#include <vector>

#include "daemon/core/daemon_reply.h"
#include "daemon/mgmt/mdm_command_readers.h"
#include "daemon/mgmt/mdm_listener.h"
#include "daemon/mgmt/mdm_requests.h"
#include "daemon/mgmt/mdm_send.h"
#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/settings/sched_task.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kUnreadableDocumentEvent = 0x15100080;
constexpr u32 kErrorReplyEvent = 0x1510007B;

// Thrown for a document the processing cannot go on with.
struct DocumentFault {};

// Whether the scan arguments' record can hold text (it keeps UTF-8 only).
bool record_text(const std::string &text) {
  // json_string returns null for text that is not valid UTF-8, and json_decref accepts null.
  json_t *value = json_string(text.c_str());
  json_decref(value);
  return value != nullptr;
}

int run_scan(const PListDict &command, const mdm_command_t *cmd, MachineBase *machine,
             PListNode **results) {
  std::vector<std::string> targets;
  const bool has_targets = mdm_read_string_array(command, "Targets", &targets);
  // A machine that does not require targets scans from "/" when the key is absent, is no array or
  // holds no strings. For one that requires them the list goes on as read, even when empty.
  if (!machine->RequiresTargets() && (!has_targets || targets.empty())) targets = {"/"};
  std::vector<std::string> excludes;
  mdm_read_string_array(command, "Excludes", &excludes);
  std::string user;
  std::string profile;
  mdm_read_string(command, "User", &user);
  mdm_read_string(command, "Profile", &profile);
  // The results of these three reads are ignored: an absent or out-of-range option counts as 0.
  u32 readonly = 0;
  u32 shutdown = 0;
  u32 shutdown_locked = 0;
  mdm_read_u32(command, "Readonly", &readonly);
  mdm_read_u32(command, "ShutdownEnabled", &shutdown);
  mdm_read_u32(command, "ShutdownLocked", &shutdown_locked);
  // Every text is checked before the arguments are built, so one that the record cannot hold fails
  // the command instead of being lost from the scan's arguments.
  if (!record_text(user) || !record_text(profile)) return MDM_CMD_FAILED;
  for (const std::string &text : targets)
    if (!record_text(text)) return MDM_CMD_FAILED;
  for (const std::string &text : excludes)
    if (!record_text(text)) return MDM_CMD_FAILED;

  // These arrays point into the strings of targets and excludes, so neither vector may change
  // while the arrays are in use.
  std::vector<const char *> target_texts;
  for (const std::string &t : targets) target_texts.push_back(t.c_str());
  std::vector<const char *> exclude_texts;
  for (const std::string &e : excludes) exclude_texts.push_back(e.c_str());
  JsonUscanArgs args(static_cast<int>(readonly), profile.c_str(), target_texts.data(),
                     static_cast<int>(target_texts.size()), exclude_texts.data(),
                     static_cast<int>(exclude_texts.size()), user.c_str(),
                     static_cast<int>(shutdown), static_cast<int>(shutdown_locked));
  return machine->Scan(results, cmd, &args, 0);
}

int run_update(const PListDict &command, const mdm_command_t *cmd, MachineBase *machine,
               PListNode **results) {
  // Optional: without the key the update runs with 0.
  u32 clear_cache = 0;
  mdm_read_u32(command, "ClearCache", &clear_cache);
  return machine->Update(results, cmd, clear_cache);
}

int run_rollback(const PListDict &command, const mdm_command_t *cmd, MachineBase *machine,
                 PListNode **results) {
  i64 time = 0;
  // Required, unlike the options of the other commands, so that a missing key is not taken for a
  // rollback to time 0.
  if (!mdm_read_i64(command, "Time", &time)) return MDM_CMD_FAILED;
  return machine->RollbackUpdate(results, cmd, time);
}

int run_export(const PListDict &, const mdm_command_t *cmd, MachineBase *machine,
               PListNode **results) {
  return machine->ExportConfiguration(results, cmd);
}

int run_set_policy(const PListDict &command, const mdm_command_t *cmd, MachineBase *machine,
                   PListNode **results) {
  std::string data;
  if (!mdm_read_data(command, "Data", &data)) return MDM_CMD_FAILED;
  // The bytes go with their length, since they may contain zero bytes, and they live only until
  // this call returns.
  return machine->SetPolicy(results, cmd, data.data(), static_cast<u32>(data.size()));
}

// Adapts the quarantine call to the table's signature. It gets no results list, so the list stays
// null unless run_element adds an error entry.
int run_quarantine(const PListDict &command, const mdm_command_t *cmd, MachineBase *,
                   PListNode **) {
  return mdm_cmd_quarantine(command, cmd);
}

int run_quarantine_upload(const PListDict &command, const mdm_command_t *cmd,
                          MachineBase *machine, PListNode **) {
  return mdm_cmd_quarantine_upload(command, cmd, machine);
}

using CommandHandler = int (*)(const PListDict &command, const mdm_command_t *cmd,
                               MachineBase *machine, PListNode **results);

struct CommandRow {
  const char *request_type;
  CommandHandler run;
};

// Searched from the top by mdm_execute_command, ignoring case, so "scan" finds the first row. A
// new command needs only a handler of this signature and a row.
const CommandRow kCommands[] = {
    {"Scan", run_scan},
    {"ScanCommand", run_scan},
    {"Update", run_update},
    {"RollbackUpdate", run_rollback},
    {"ExportConfiguration", run_export},
    {"SetPolicy", run_set_policy},
    {"SetPolicies", mdm_cmd_set_policies},
    {"SetPolicyData", mdm_cmd_set_policy_data},
    {"SetCertificatesAndCrl", mdm_cmd_set_certificates},
    {"Quarantine", run_quarantine},
    {"QuarantineUpload", run_quarantine_upload},
};

// Turns an exception from a command into MDM_CMD_FAILED, so that this command gets an error result
// and the following ones still run.
int guarded_command(const PListDict &command, const mdm_command_t *cmd, PListNode **results) {
  try {
    return mdm_execute_command(command, cmd, results);
  } catch (const std::exception &e) {
    // The message is passed as an argument, not as the format, so a percent sign in it is
    // harmless.
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, "error", "%s", e.what());
  } catch (...) {
    // The property-list code also throws plain texts.
  }
  return MDM_CMD_FAILED;
}

// Runs one element of the document. A malformed element throws DocumentFault before its command
// starts, outside guarded_command, and so ends the whole document; a command that fails is
// answered and the document goes on.
void run_element(const PListNode &element, u32 client_id, MdmCommandReplies *replies) {
  if (element.type != PLIST_DICT) throw DocumentFault();
  std::string agent_uuid;
  std::string command_uuid;
  const bool has_agent = mdm_read_string(element.dict, "AgentUUID", &agent_uuid);
  const bool has_command = mdm_read_string(element.dict, "CommandUUID", &command_uuid);
  // One of the two identifiers is enough; the missing one is passed on as empty text.
  if (!has_agent && !has_command) throw DocumentFault();
  const auto found = element.dict.find("Command");
  if (found == element.dict.end()) throw DocumentFault();
  // A "Command" of another kind is read as an empty dictionary.
  static const PListDict kNoKeys;
  const PListDict &command = found->second.type == PLIST_DICT ? found->second.dict : kNoKeys;
  // Borrows the text of both strings, so it is valid only while this element is being processed.
  const mdm_command_t cmd{agent_uuid.c_str(), command_uuid.c_str(), client_id};

  PListNode *results = nullptr;
  // Building the error entry and replying are not covered by guarded_command. If either throws,
  // the results are freed here and the exception goes on to end the document.
  try {
    const int code = guarded_command(command, &cmd, &results);
    if (code == MDM_CMD_FAILED || code == MDM_CMD_UNSUPPORTED)
      mdm_add_result_error(&results, &cmd, 0, nullptr);
    // Any other code sends nothing from here; results that the command left are still freed below.
    if (code == MDM_CMD_REPLY || code == MDM_CMD_FAILED || code == MDM_CMD_UNSUPPORTED)
      replies->Reply(&results);
  } catch (...) {
    plist_ptr_free(&results);
    throw;
  }
  plist_ptr_free(&results);
}

// Answers on the requesting connection.
class ConnectionReplies : public MdmCommandReplies {
 public:
  ConnectionReplies(DaemonCon *con, const IpcMessageHeader *msg) : con_(con), msg_(msg) {}
  void Reply(PListNode **results) override {
    mdm_reply_plist(results, con_, msg_->sender_value, 0);
  }
  void Fail() override {
    const EventLogArg reason("Reason", "MDM");
    daemon_reply_error(con_, msg_, kErrorReplyEvent, &reason, nullptr);
  }

 private:
  // Both pointers are borrowed and must outlive this object, which mdm_process_commands keeps on
  // its stack for one request.
  DaemonCon *con_;
  const IpcMessageHeader *msg_;
};

}  // namespace

// Exceptions of the handler pass through to the caller. A missing "RequestType" and an unknown one
// both give MDM_CMD_FAILED, and the machine is looked up only once a row has matched.
int mdm_execute_command(const PListDict &command, const mdm_command_t *cmd, PListNode **results) {
  std::string request_type;
  if (!mdm_read_string(command, "RequestType", &request_type)) return MDM_CMD_FAILED;
  for (const CommandRow &row : kCommands) {
    if (strcasecmp(row.request_type, request_type.c_str()) == 0)
      return row.run(command, cmd, mdm_machine_for_agent(cmd->agent_uuid), results);
  }
  return MDM_CMD_FAILED;
}

// Elements run in order, and nothing is undone when one stops the document. With three elements of
// which the second lacks "Command", the first stays answered, the third never runs and Fail is
// called once.
void mdm_run_commands(const char *text, u32 client_id, MdmCommandReplies *replies) {
  // Commands carry passwords: the parsed copy is wiped however it ends.
  PListNode document;
  // The document is declared outside this block so that the handler's path can still wipe it.
  try {
    if (!text) throw DocumentFault();
    document = PListParser::parse(text);
    if (document.type != PLIST_ARRAY) throw DocumentFault();
    // An empty array runs nothing and counts as success, so neither Reply nor Fail is called.
    for (const PListNode &element : document.array) run_element(element, client_id, replies);
    plist_wipe(&document);
    return;
  } catch (...) {
    // Whatever stopped the document: the commands before it stay answered.
  }
  plist_wipe(&document);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kUnreadableDocumentEvent);
  replies->Fail();
}

// The text is echoed before it is parsed, so listeners also see a document that turns out to be
// unreadable. The component id of the message serves as the client id of every command in it.
void mdm_process_commands(const char *text, DaemonCon *con, const IpcMessageHeader *msg) {
  mdm_listener_echo(text, nullptr, msg->sender_value, MDM_ECHO_RECEIVED, msg->component_id);
  ConnectionReplies replies(con, msg);
  mdm_run_commands(text, msg->component_id, &replies);
}
