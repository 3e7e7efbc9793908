// The export and import commands and the four ways their archive moves.
#include "daemon/cmdline/settings_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/cmdline/commands.h"
#include "daemon/cmdline/settings_archive.h"
#include "daemon/config/ce_engine.h"
#include "ipc/config_rpc.h"
#include "ipc/daemon_discovery.h"
#include "ipc/ipc_catalogue.h"
#include "ipc/ipc_unpack.h"
#include "ipc/loop_socket.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_type.h"
#include "platform/translate.h"

namespace {

// Runs the export and import commands by opening the file named in the command's text and handing
// the descriptor on. If a daemon answers the connect, the descriptor travels with an IPC request
// and the reply decides the result. Otherwise the request handler runs in this process between the
// setup and teardown of a private RPC object and engine. Both routes build the same header shape,
// and the opened file is closed after either one.
constexpr u32 kCtlId = 0x2000600;
constexpr char kCtlName[] = "ctl";
constexpr u32 kEventNoMemory = 0x14100002;
constexpr u32 kEventFileOpen = 0x15100059;
constexpr u32 kEventFileClose = 0x15100054;
constexpr int kNoEngine = 69;

void error_line(const std::string &text) { event_log_printf(13, 1, "error", "%s", text.c_str()); }

// Runs one handler inside this process as the settings holder.
template <typename Run>
int run_local(u32 *header, int fd, Run run, const char *failed_message) {
  // An RPC object that already exists is dropped first, so the handler works against the one
  // created on the next line for this run.
  rpc_api_destroy();
  rpc_daemon_create(zorvs_itype ? zorvs_itype->ce_product : nullptr, nullptr, nullptr);
  if (ce_engine_open(0) != 0) {
    error_line(settings_reply_text("IDUS_ERROR_MODULE_NOT_LOADED|Cannot load module %s", "Confeng"));
    // This path returns to no caller: _exit skips atexit handlers and the teardown below, and the
    // kernel closes the descriptor. The process status is then 69, not the 0 or 1 of a finished
    // run.
    _exit(kNoEngine);
  }
  std::string failure;
  int result = 0;
  // The null first argument means there is no connection to answer on, so error text comes back in
  // failure. Only -1 counts as failure, and errno is read straight afterwards, before another call
  // can change it.
  if (run(nullptr, reinterpret_cast<const IpcMessageHeader *>(header), fd, &failure) == -1) {
    error_line(settings_reply_text(failed_message, strerror(errno)));
    // Without a connection the handler's own text would be lost.
    if (!failure.empty()) error_line(failure);
    result = 1;
  }
  // Teardown runs in the reverse order of setup, and after a failed handler as well as a
  // successful one.
  ce_engine_close();
  rpc_api_destroy();
  return result;
}

// Never returns null: running out of memory is logged and ends the process, so callers use the
// buffer unchecked.
buffer *name_payload() {
  buffer *payload = BufferNew(0);
  if (!payload) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventNoMemory);
    abort();
  }
  return payload;
}

// Keeps the upper 16 bits and sets the lower 16 to 1, so 0x30005 becomes 0x30001 and 0 becomes 1.
// The callers here reach it with result 0, which gives 1.
int with_error_bit(int result) { return (result & ~0xFFFF) | 1; }

// The error number is a parameter because building the event arguments could itself change errno.
void file_event(u32 event, const char *path, int error) {
  const EventLogArg file("File", path);
  const EventLogArgErrno reason("Reason", error);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event, &file, &reason);
}

}  // namespace

int settings_export_local(TextCommand *, int fd) {
  // The first word is the header's size in bytes: 9 words of 4 bytes make 36. Word 6, which the
  // remote form fills from the file name, stays 0 because the handler gets the open descriptor
  // directly.
  u32 header[9] = {36, IPC_MSG_EXPORT_SETTINGS, 0, kCtlId, 0, 0, 0, 0, 0};
  return run_local(header, fd, settings_export_run,
                   "IDUS_ERROR_EXPORT_CFG|Cannot export configuration");
}

int settings_import_local(TextCommand *, int fd) {
  u32 header[7] = {28, IPC_MSG_IMPORT_SETTINGS, 0, kCtlId, 0, 0, 0};
  return run_local(header, fd, settings_import_run,
                   "IDUS_ERROR_CANNOT_IMPORT_SETTINGS|Cannot import settings: %s");
}

int settings_export_remote(TextCommand *command, SLoopSocket *connection, int fd) {
  u32 header[9] = {36, IPC_MSG_EXPORT_SETTINGS, 0, kCtlId, 0, 0, 0, 0, 0};
  buffer *payload = name_payload();
  // The 36 is the header size again and must change together with the array length and header[0];
  // the import uses 7 words and 28.
  header[6] = ipc_payload_add_string(36, payload, command->text);
  IpcMessageHeader *reply = nullptr;
  int result = ipc_request(kCtlId, kCtlName, IPC_MSG_EXPORT_SETTINGS, header, payload,
                           IPC_MSG_EXPORT_SETTINGS, &reply, connection, fd);
  // A transport failure leaves before the reply is looked at or freed; the code below relies on a
  // reply having arrived.
  if (result != 0) return result;
  if (const char *error = ipc_unpack_export_settings(reply)) {
    // Written before the reply is freed, in case the text lies inside it.
    error_line(error);
    result = with_error_bit(result);
  }
  free(reply);
  return result;
}

int settings_import_remote(TextCommand *command, SLoopSocket *connection, int fd) {
  u32 header[7] = {28, IPC_MSG_IMPORT_SETTINGS, 0, kCtlId, 0, 0, 0};
  buffer *payload = name_payload();
  header[6] = ipc_payload_add_string(28, payload, command->text);
  IpcMessageHeader *reply = nullptr;
  int result = ipc_request(kCtlId, kCtlName, IPC_MSG_IMPORT_SETTINGS, header, payload,
                           IPC_MSG_IMPORT_SETTINGS, &reply, connection, fd);
  if (result != 0) return result;
  const char *error = nullptr;
  // An import fails if the reply cannot be unpacked or if it carries an error text. In the first
  // case there may be no text, and the result alone shows the failure.
  if (!ipc_unpack_import_settings(reply, &error, nullptr, nullptr) || error) {
    if (error) error_line(error);
    result = with_error_bit(result);
  }
  free(reply);
  return result;
}

namespace {

// Opens the command's file, moves the archive and closes the file.
int transfer(TextCommand *command, int flags, int (*local)(TextCommand *, int),
             int (*remote)(TextCommand *, SLoopSocket *, int), bool judge_close) {
  // An export never overwrites an existing file.
  const int fd = open(command->text, flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    file_event(kEventFileOpen, command->text, errno);
    return 1;
  }
  SLoopSocket *connection = daemon_connect_sync(1, 0);
  int status;
  if (connection) {
    status = remote(command, connection, fd);
    connection->Unref();
  } else {
    status = local(command, fd);
  }
  // close stands first so that it runs for both commands; judge_close only decides whether its
  // failure counts. For an export, a delayed write error can surface here and turns a status of 0
  // into 1, while an import has only read the file.
  if (close(fd) != 0 && judge_close) {
    file_event(kEventFileClose, command->text, errno);
    status = 1;
  }
  return status;
}

}  // namespace

int ExportSettingsCmd::Run(u8) {
  return transfer(this, O_WRONLY | O_CREAT | O_EXCL, settings_export_local,
                  settings_export_remote, true);
}

int ImportSettingsCmd::Run(u8) {
  return transfer(this, O_RDONLY, settings_import_local, settings_import_remote, false);
}
