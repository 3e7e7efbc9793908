// The commands to a running daemon: each opens its own connection, sends
// its request, waits for the reply where the command asks for one and
// prints what came back. Commands not served yet report that and fail.
#include "daemon/cmdline/commands.h"

#include <fcntl.h>
#include <jansson.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/config/ce_engine.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/core/daemon_con.h"
#include "daemon/settings/json_path.h"
#include "daemon/stats/status_summary.h"
#include "engine/translate/translator.h"
#include "ipc/config_rpc.h"
#include "ipc/daemon_discovery.h"
#include "ipc/ipc_catalogue.h"
#include "ipc/ipc_unpack.h"
#include "ipc/ipc_value_list.h"
#include "ipc/jsonrpc_messages.h"
#include "ipc/loop_socket.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_type.h"
#include "platform/lasterr.h"
#include "platform/proc_utils.h"
#include "platform/translate.h"
#include "platform/wipe.h"

namespace {

// Runs command-line commands as short-lived clients of the daemon. A command's Run typically fills
// a header of u32 words, the first its size in bytes and the second the message id, sends it
// through ipc_request or over a connection it holds itself, and turns the reply into printed text
// and an exit status. Replies belong to the caller, and texts found in them are printed before the
// reply is freed. JsonRpc can also answer without a daemon, by opening the configuration engine in
// this process. Status prints its blocks in a fixed order and stops at the first step that fails.
constexpr u32 kCtlId = 0x2000600;
constexpr char kCtlName[] = "ctl";
constexpr u32 kListenerId = 0x2000602;
constexpr char kListenerName[] = "mdm_listener";
constexpr u32 kListenerMessage = 98;
constexpr u32 kAppliancePending = 1u << 16;
constexpr size_t kLargestMessage = 16u << 20;
constexpr u32 kEventFileOpen = 0x15100059;
constexpr u32 kEventFileRead = 0x1510005A;
constexpr int kNoApplianceUpdates = 78;
// Also the exit status of JsonRpc when a user other than root sends a write, or when the engine in
// this process cannot be opened or gives no answer.
constexpr int kNoConnection = 69;
constexpr int kRequestFailed = 70;
constexpr int kListenerNoConnection = 71;
constexpr u32 kBooleanType = 0x8A858868;
constexpr u32 kStatusId = 0x2000605;
constexpr char kStatusName[] = "status";
constexpr u32 kEnglish = 0x409;
constexpr u32 kStatusMessage = 7;
constexpr u32 kStatusInfo = 117;
constexpr char kTasksPath[] = "daemon.settings.scheduler.settings.tasks";
constexpr u32 kEventNotRoot = 0x1510004C;

int request(u32 id, u32 *header, buffer *payload, u32 reply_id, IpcMessageHeader **reply) {
  return ipc_request(kCtlId, kCtlName, id, header, payload, reply_id, reply, nullptr, -1);
}

// The text of an update reply (5, 77, 78), printed when there is one.
bool print_update_text(const IpcMessageHeader *reply) {
  u32 w6 = 0, w7 = 0, w8 = 0, w12 = 0, w13 = 0;
  u64 w9 = 0;
  char *text = ipc_unpack_update_result(reply, &w6, &w7, &w8, &w9, &w12, &w13);
  if (text) printf("%s\n", text);
  free(text);
  // Tells Update::Run whether it still has to fall back on the text id in the reply.
  return text != nullptr;
}

// Sends a header-only request with the reply awaited when wait_respond.
int update_request(u32 id, u32 *header, u8 wait_respond) {
  IpcMessageHeader *reply = nullptr;
  const int status = request(id, header, nullptr, id, wait_respond ? &reply : nullptr);
  if (reply) print_update_text(reply);
  free(reply);
  return status;
}

bool offers_appliance_updates() { return zorvs_itype && zorvs_itype->appliance_sys_upg_enabled; }

// The sender's name of a broadcast block: a known component or its id.
void sender_name(u32 id, char *out, size_t size) {
  switch (id) {
    case 0x2000606:
      snprintf(out, size, "Mdm");
      break;
    case 0x2000700:
      snprintf(out, size, "Zalg2");
      break;
    case kCtlId:
      snprintf(out, size, "Ctl");
      break;
    default:
      snprintf(out, size, "%u", id);  // size 12: at most 11 characters
      break;
  }
}

constexpr char kBlockEnd[] = "----------------------------------------------------------\n";

void print_listener_block(u32 mask, const IpcMessageHeader *msg) {
  u32 kind = 0, sender = 0, text_at = 0;
  // Words 6, 7 and 8 are the kind, the sender and the offset of the text. A message where one of
  // them cannot be read prints nothing, nor does a kind outside the mask: with mask 5, kinds 1 and
  // 4 are shown and kind 2 is dropped.
  if (!daemon_msg_word(msg, 6, &kind) || !daemon_msg_word(msg, 7, &sender) ||
      !daemon_msg_word(msg, 8, &text_at) || !(kind & mask))
    return;
  const char *text = text_at ? ipc_msg_get_string(msg, text_at) : nullptr;
  if (!text) text = "";
  if (kind == 1) {
    printf("REQUEST: -------------------------------------------------\n%s\n%s", text, kBlockEnd);
  } else if (kind == 2) {
    printf("SEND FROM: %08x---------------------------------------\n%s\n%s", sender, text,
           kBlockEnd);
  } else if (kind == 4) {
    char name[12];
    sender_name(sender, name, sizeof name);
    printf("BROADCAST: %12s-----------------------------------\n%s\n%s", name, text, kBlockEnd);
  }
}

// The translated text of message formatted with argument.
std::string translate_fmt(const char *message, const char *argument) {
  // The translated message serves as the format, so every translation must take exactly one string
  // argument. Results beyond 4095 characters are cut.
  char text[4096];
  snprintf(text, sizeof text, translate_ids(message), argument);
  return text;
}

// The status of a JSON-RPC answer of access_class: reads print their
// result, writes succeed when the answer names no failed entry.
int rpc_result_status(JsonRpc *command, u32 access_class, const char *answer) {
  if (!answer) return 1;
  if (access_class == RPC_CLASS_VALUES_GET || access_class == RPC_CLASS_DEFAULT_GET) {
    command->PrintResult(answer);
    return 0;
  }
  if (access_class != RPC_CLASS_VALUES_SET) return 1;
  i64 id = 0;
  // A non-null result means that some entry failed. json_decref ignores null, so the reference can
  // be dropped on both outcomes.
  json_t *errors = json_rpc_reply_errors(answer, &id);
  const int status = errors ? 1 : 0;
  json_decref(errors);
  return status;
}

int status_request(u32 id, IpcMessageHeader **reply) {
  return ipc_request(kStatusId, kStatusName, id, nullptr, nullptr, id, reply, nullptr, -1);
}

const char *enabled_text(bool on) { return on ? "Enabled" : "Disabled"; }

u64 u64_at(const IpcMessageHeader *msg, u32 offset) {
  u64 value = 0;
  // A word not wholly inside the message reads as 0: with a size of 60, offset 56 would need 64
  // bytes. The sum is made in 64 bits because a u32 offset near its maximum would wrap and pass
  // the check.
  if (u64{offset} + 8 <= msg->size) memcpy(&value, reinterpret_cast<const u8 *>(msg) + offset, 8);
  return value;
}

// The scheduler lines -> false when the tasks cannot be read or a task
// lacks one of the members read.
bool print_task_lines(bool ondemand) {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", kTasksPath), 0);
  // tasks is borrowed from values, so values must live until the loop is done. If values is null,
  // tasks is null too and read starts as false.
  json_t *tasks = json_object_get(values, kTasksPath);
  bool read = json_is_array(tasks);
  bool automatic_update = false, after_logon = false, after_update = false;
  size_t i;
  json_t *task;
  json_array_foreach(tasks, i, task) {
    int enabled = 0, date_type = 0, event_type = 0, action_type = 0;
    // Each "i" accepts only a JSON integer, so an enabled stored as true or false would fail here.
    // One task of the wrong shape fails the whole function before it prints a line, and disabled
    // tasks must have the right shape too.
    if (json_unpack(task, "{s:{s:i, s:i, s:i}, s:{s:i}}", "trigger", "enabled", &enabled,
                    "date_type", &date_type, "event_type", &event_type, "action", "action_type",
                    &action_type) != 0) {
      read = false;
      break;
    }
    if (!enabled) continue;
    // The flags are only ever raised, so one enabled task that matches is enough and duplicates
    // change nothing.
    if (action_type == 2 && date_type == 3) automatic_update = true;
    if (action_type == 5 && date_type == 0 && event_type == 5) after_logon = true;
    if (action_type == 5 && date_type == 0 && event_type == 4) after_update = true;
  }
  json_decref(values);
  if (!read) return false;
  printf("AutomaticUpdateSignature=%s\n", enabled_text(automatic_update));
  if (ondemand) {
    printf("StartupScanAfterLogon=%s\n", enabled_text(after_logon));
    printf("StartupScanAfterUpdate=%s\n", enabled_text(after_update));
  }
  return true;
}

// The switch at path below the on-access settings: a member a profile does
// not hold reads as off.
bool onaccess_flag(json_t *fac, const char *path) {
  bool on = false;
  json_get_bool_default(json_path_get(fac, path), &on, false);
  return on;
}

// The on-access block, from only the members it prints -> false when the
// settings cannot be read.
bool print_onaccess_lines() {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", "plugins.fac"), 0);
  json_t *fac = json_object_get(values, "plugins.fac");
  if (!json_is_object(fac)) {
    json_decref(values);
    return false;
  }
  std::string mask;
  // The order of this list is the order of the output: with open and create on and exec off the
  // mask is "open:create", and with none on the line is still printed with an empty value.
  for (const char *event : {"open", "exec", "create"}) {
    if (!onaccess_flag(fac, (std::string("settings.events.") + event).c_str())) continue;
    if (!mask.empty()) mask += ':';
    mask += event;
  }
  printf("RTPEventMask=%s\n", mask.c_str());
  printf("RTPAdvHeuristic=%s\n", enabled_text(onaccess_flag(fac, "profile.settings.av_scan_adv_heur")));
  printf("RTPAdvHeuristicExec=%s\n",
         enabled_text(onaccess_flag(fac, "profile.settings.av_exec_scan_adv_heur")));
  printf("RTPAdvHeuristicCreate=%s\n",
         enabled_text(onaccess_flag(fac, "profile.settings.av_create.scan_adv_heur")));
  json_decref(values);
  return true;
}

// The counters are 64-bit words in the order infected, cleaned, deleted: on-access from byte 32 to
// 55, on-demand from byte 56 to 79. A text offset of 0 means that there is no such text, and its
// line is left out.
void print_statistics(const IpcMessageHeader *info, bool ondemand, bool onaccess) {
  if (ondemand) {
    u32 at = 0;
    const char *quick =
        daemon_msg_word(info, 6, &at) && at ? ipc_msg_get_string(info, at) : nullptr;
    const char *deep = daemon_msg_word(info, 7, &at) && at ? ipc_msg_get_string(info, at) : nullptr;
    if (quick) printf("LastQuickScanStatistics=%s\n", quick);
    if (deep) printf("LastDeepScanStatistics=%s\n", deep);
    printf("ScanStatistics=Infected:%llu|Cleaned:%llu|Deleted:%llu\n",
           static_cast<unsigned long long>(u64_at(info, 56)),
           static_cast<unsigned long long>(u64_at(info, 64)),
           static_cast<unsigned long long>(u64_at(info, 72)));
  }
  if (onaccess)
    printf("RTPStatistics=Infected:%llu|Cleaned:%llu|Deleted:%llu\n",
           static_cast<unsigned long long>(u64_at(info, 32)),
           static_cast<unsigned long long>(u64_at(info, 40)),
           static_cast<unsigned long long>(u64_at(info, 48)));
}

// Adapts status_alert_line to the callback that status_report_items takes; lines is the buffer
// that status_lines hands over as its context.
void add_alert_line(void *lines, int severity, u32 message) {
  status_alert_line(static_cast<buffer *>(lines), severity, message);
}

// The status command's steps after its set-up -> its status; any step that
// fails ends it with what was printed so far.
int status_lines() {
  IpcMessageHeader *reply = nullptr;
  int status = status_request(kStatusMessage, &reply);
  // A request may report 0 and still leave no reply; that counts as failure 1. The same test
  // follows each of the three requests.
  if (status != 0 || !reply) return status ? status : 1;
  status_write_summary(reply);
  free(reply);
  // These two features select the blocks that follow. The automatic update line is printed
  // whatever they say, since print_task_lines runs in either case.
  const bool ondemand = runtime_settings_get_bool("features.ondemand.enabled", false);
  const bool onaccess = runtime_settings_get_bool("features.onaccess.enabled", false);
  if (!print_task_lines(ondemand)) return 1;
  if (onaccess && !print_onaccess_lines()) return 1;
  // The old reply has been freed, so the pointer is cleared; otherwise a request that sets no
  // reply would leave a dangling one to be read below.
  reply = nullptr;
  status = status_request(kStatusInfo, &reply);
  if (status != 0 || !reply) return status ? status : 1;
  print_statistics(reply, ondemand, onaccess);
  free(reply);
  reply = nullptr;
  status = status_request(IPC_MSG_SECURITY_STATUS, &reply);
  if (status != 0 || !reply) return status ? status : 1;
  buffer *lines = BufferNew(0);
  // One 64-bit word holds two 32-bit halves, passed on low half first: 0x0000000200000001 goes out
  // as 1 and 2.
  const u64 word = u64_at(reply, 24);
  status_report_items(static_cast<u32>(word), static_cast<u32>(word >> 32), add_alert_line, lines);
  if (BufferLength(lines)) fwrite(BufferData(lines), 1, BufferLength(lines), stdout);
  BufferFree(lines);
  free(reply);
  return 0;
}

}  // namespace

int Command::Run(u8) {
  event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error",
                   "%s: this command is not available yet", Name());
  return 1;
}

// Keeps a copy of its own, so the caller's string need not outlive the command. The destructor
// releases it through free_wiped, as a settings request may hold secret values.
TextCommand::TextCommand(const char *text) : text(strdup_or_abort(text)) {}

TextCommand::~TextCommand() { free_wiped(text); }

int Rtp::Run(u8) {
  // Word 6 carries the switch, which makes the header 7 words or 28 bytes. No reply is asked for,
  // so the exit status does not tell whether the daemon applied it.
  u32 header[7] = {28, IPC_MSG_ENABLE_REALTIME_PROTECTION, 0, 0, 0, 0, enable ? 1u : 0u};
  return request(IPC_MSG_ENABLE_REALTIME_PROTECTION, header, nullptr, 0, nullptr);
}

int Update::Run(u8 wait_respond) {
  SLoopSocket *connection = daemon_connect_sync(6, 1);
  if (!connection) return 1;
  ipc_send_update_request(connection, kCtlId, kCtlName, 0, nullptr, 0, 0);
  int status = 0;
  if (wait_respond) {
    IpcMessageHeader *reply = nullptr;
    status = ipc_wait_reply(connection, IPC_MSG_UPDATE, &reply);
    if (reply && !print_update_text(reply)) {
      u32 text_id = 0;
      // When the reply has no text of its own, word 13 is taken as a translator id and that text
      // is printed; an id without a text prints nothing.
      if (daemon_msg_word(reply, 13, &text_id)) {
        char *text = translator_get_text(text_id);
        if (text) printf("%s\n", text);
        free(text);
      }
    }
    free(reply);
  } else {
    // Nothing is awaited on this path, so the request is flushed out before the connection is
    // given up.
    connection->Flush();
  }
  connection->Unref();
  return status;
}

int UpdateRollback::Run(u8 wait_respond) {
  const u64 until = static_cast<u64>(deadline);
  // The 64-bit deadline travels as two words, low half first: 0x100000002 is sent as 2 and then 1.
  // The receiver has to join them in the same order.
  u32 header[8] = {32, 77, 0, 0, 0, 0, static_cast<u32>(until), static_cast<u32>(until >> 32)};
  return update_request(77, header, wait_respond);
}

int UpdateResume::Run(u8 wait_respond) { return update_request(78, nullptr, wait_respond); }

int UpdateIsBlocked::Run(u8) {
  u32 header[6] = {24, 79, 0, 0, 0, 0};
  IpcMessageHeader *reply = nullptr;
  const int status = request(79, header, nullptr, 79, &reply);
  if (!reply) return status;
  u32 stage = 0;
  const char *message = nullptr;
  // Only values is owned here and freed; message is borrowed, so both are printed before the reply
  // goes away. A missing one prints as an empty line, which keeps the order of the fields.
  char *values = ipc_unpack_result_text(reply, &stage, &message);
  printf("%s\n%s\n%s\n", update_stage_name(stage), message ? message : "", values ? values : "");
  free(values);
  free(reply);
  return status;
}

// The exit status is the answer: 1 when an update is pending, 0 when none is, 78 when this
// installation does not offer them, 69 without a connection and 70 when the request fails or its
// reply is too short.
int OSUpdatesAvailCmd::Run(u8) {
  if (!offers_appliance_updates()) return kNoApplianceUpdates;
  SLoopSocket *connection = daemon_connect_sync(1, 1);
  if (!connection) return kNoConnection;
  IpcMessageHeader *reply = nullptr;
  int status = ipc_request(kCtlId, kCtlName, IPC_MSG_SECURITY_STATUS, nullptr, nullptr,
                           IPC_MSG_SECURITY_STATUS, &reply, connection, -1);
  connection->Unref();
  // The minimum of 48 bytes also guarantees that the eight bytes copied from offset 24 lie inside
  // the reply.
  if (status != 0 || !reply || reply->size < 48) {
    status = kRequestFailed;
  } else {
    u64 word = 0;
    memcpy(&word, reinterpret_cast<const u8 *>(reply) + 24, sizeof word);
    status = (word & kAppliancePending) ? 1 : 0;
  }
  free(reply);
  return status;
}

// Returns 0 once the request has been flushed, without waiting for a reply, so success here says
// nothing about the outcome of the update itself.
int OSUpdateCmd::Run(u8) {
  if (!offers_appliance_updates()) return kNoApplianceUpdates;
  SLoopSocket *connection = daemon_connect_sync(1, 1);
  if (!connection) return kNoConnection;
  u32 header[6] = {24, IPC_MSG_CONSOLE_REFRESH, static_cast<u32>(getpid()), kCtlId, 0, 0};
  ipc_send(connection, IPC_MSG_CONSOLE_REFRESH, kCtlId, kCtlName, header, nullptr, -1);
  connection->Flush();
  connection->Unref();
  return 0;
}

int MDM::Run(u8) {
  const int fd = open(text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const EventLogArg file("File", text);
    const EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventFileOpen, &file, &reason);
    _exit(77);
  }
  buffer *payload = BufferNew(0);
  char chunk[256];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    // A file a daemon message cannot carry is refused like a failed read.
    if (got < 0 || BufferLength(payload) + static_cast<size_t>(got) >= kLargestMessage - 28) {
      const EventLogArg file("File", text);
      const EventLogArgErrno reason("Reason", got < 0 ? errno : EFBIG);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventFileRead, &file, &reason);
      _exit(71);
    }
    if (!BufferAppend(payload, chunk, static_cast<size_t>(got))) abort();
  }
  close(fd);
  if (!BufferAppend(payload, "", 1)) abort();
  // The last word is the offset of the text from the start of the message; it is 28 because the
  // payload follows directly after this 28-byte header. Changing the header's length means
  // changing both numbers.
  u32 header[7] = {28, IPC_MSG_MGMT_COMMAND, 0, 0, 0, 0, 28};
  IpcMessageHeader *reply = nullptr;
  const int status = request(IPC_MSG_MGMT_COMMAND, header, payload, IPC_MSG_MGMT_COMMAND, &reply);
  if (reply) {
    u32 at = 0;
    const char *answer =
        daemon_msg_word(reply, 6, &at) && at ? ipc_msg_get_string(reply, at) : nullptr;
    printf("%s\n", answer ? answer : "(NULL)");
  }
  free(reply);
  return status;
}

int ListenerCmd::Run(u8) {
  SLoopSocket *connection = daemon_connect_sync(6, 1);
  if (!connection) {
    event_log_printf(13, 1, "error", "Cannot connect");
    _exit(kListenerNoConnection);
  }
  u32 header[6] = {24, IPC_MSG_MGMT_LISTENER, 0, kListenerId, 0, 0};
  ipc_send(connection, IPC_MSG_MGMT_LISTENER, kListenerId, kListenerName, header, nullptr, -1);
  connection->Flush();
  int status = 0;
  for (;;) {
    IpcMessageHeader *msg = connection->ReceiveMessage(-1);
    // The id is copied because msg is freed before the tests below. A closed connection ends the
    // loop with status 0, while any other id than the listener message ends it with 1.
    const u32 id = msg->id;
    if (id == kListenerMessage) print_listener_block(mask, msg);
    free(msg);
    if (id == IPC_MSG_LOCAL_CLOSED) break;
    if (id != kListenerMessage) {
      event_log_printf(13, 1, "error", "UNKNOWN MESSAGE");
      status = 1;
      break;
    }
    // stdout is normally fully buffered when it is not a terminal, so without this a reader on a
    // pipe would see blocks late.
    fflush(stdout);
  }
  connection->Unref();
  return status;
}

// Unlike Rtp, this has no message of its own but sets a value through the configuration RPC. The
// type constant has to describe what the pointer leads to, here a bool.
int Antivirus::Run(u8) {
  const bool value = enable;
  return rpc_api_set_typed(kBooleanType, &value, 0, "daemon.settings.global_scanner.enabled", 0);
}

// For a plain JsonRpc the argument is the request itself. Verbose overrides this because its text
// is only a settings path from which the request must be built.
const char *JsonRpc::RequestText() { return text; }

void JsonRpc::PrintResult(const char *json) { printf("%s\n", json); }

Verbose::~Verbose() { free(request_); }

const char *Verbose::RequestText() {
  // Each call replaces the stored request, so a pointer from an earlier call is no longer valid.
  // The query form packs a list with the path, the other an object: level 3 at
  // "plugins.proxy.verbose" gives {"plugins.proxy.verbose": 3}. The "I" format reads a json_int_t,
  // hence the conversion of the u32 level.
  free(request_);
  request_ = query ? rpc_build_screen_values_get(json_pack("[s]", text), 0, 0)
                   : rpc_build_screen_values_set(json_pack("{s:I}", text, json_int_t{level}), 0, 0);
  return request_;
}

void Verbose::PrintResult(const char *json) {
  i64 id = 0;
  json_t *result = json_rpc_parse_reply(json, &id);
  // value is borrowed from result, so result is released only after printing. A reply without an
  // integer at this path prints nothing.
  json_t *value = json_object_get(result, text);
  if (json_is_integer(value)) printf("%d\n", static_cast<int>(json_integer_value(value)));
  json_decref(result);
}

int JsonRpc::Run(u8) {
  SLoopSocket *connection = daemon_connect_sync(1, 0);
  const char *request = RequestText();
  const u32 access_class = request ? rpc_method_access_class(request) : RPC_CLASS_OTHER;
  // Placed ahead of both ways to answer, so the root rule holds for the daemon and for the engine
  // in this process alike.
  if ((access_class == RPC_CLASS_VALUES_SET || access_class == RPC_CLASS_SET_TO_DEFAULT) &&
      getuid() != 0) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventNotRoot);
    _exit(kNoConnection);
  }
  if (connection) {
    IpcMessageHeader *reply = nullptr;
    ipc_send_jsonrpc(connection, kCtlId, kCtlName, 0, access_class, request);
    connection->Flush();
    const int failed = ipc_wait_reply(connection, IPC_MSG_JSONRPC, &reply);
    connection->Unref();
    const char *answer = nullptr;
    // The class named in the reply, not the one sent, decides how the answer is handled. A failed
    // wait leaves answer null, which becomes status 1. The status is taken before the reply is
    // released because answer came out of it.
    const u32 echoed = failed ? RPC_CLASS_OTHER : ipc_unpack_jsonrpc_reply(reply, &answer);
    const int status = rpc_result_status(this, echoed, answer);
    // The reply may carry the values of secret settings.
    free_wiped(reply, reply ? reply->size : 0);
    return status;
  }
  // No daemon: the engine answers inside this process.
  rpc_api_destroy();
  rpc_daemon_create(zorvs_itype ? zorvs_itype->ce_product : nullptr, nullptr, nullptr);
  if (ce_engine_open(0) != 0) {
    event_log_printf(
        13, 1, "error", "%s",
        translate_fmt("IDUS_ERROR_MODULE_NOT_LOADED|Cannot load module %s", "Confeng").c_str());
    _exit(kNoConnection);
  }
  char *answer = nullptr;
  if (!request || confeng_request(request, &answer, 0) != 0) {
    event_log_printf(13, 1, "error", "confeng_rpc: %s", qor_lasterr_text());
    _exit(kNoConnection);
  }
  // No reply names a class on this path, so the one derived from the request is used. The answer
  // is a separate allocation here and is wiped and freed before the engine closes.
  const int status = rpc_result_status(this, access_class, answer);
  free_wiped(answer);
  ce_engine_close();
  rpc_api_destroy();
  return status;
}

void status_alert_line(buffer *lines, int severity, u32 text_id) {
  const char *key = severity == 0   ? "SystemState"
                    : severity == 1 ? "WarningAlert"
                    : severity == 2 ? "CriticalAlert"
                                    : "UnknownAlert";
  char *text = translator_get_text_lang(text_id, kEnglish);
  if (!text) return;
  if (!BufferAppendFormat(lines, "%s=%s\n", key, text)) abort();
  free(text);
}

int Status::Run(u8) {
  // Any earlier RPC set-up is dropped first, then the agent is created under the status client's
  // id and the runtime attached; status_lines reads settings and so has to come after these. It
  // returns on failure instead of exiting, so the release below always follows.
  rpc_api_destroy();
  rpc_agent_create(zorvs_itype ? zorvs_itype->ce_product : nullptr, kStatusId, kStatusName);
  ce_runtime_attach_nowatch();
  const int status = status_lines();
  ce_runtime_release();
  return status;
}
