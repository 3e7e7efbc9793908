// The update requests: each queues a task of the update manager, signals
// the engine or answers from the progress record.
#include "daemon/update/requests/update_requests.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/core/daemon_state.h"
#include "daemon/update/requests/update_queue.h"
#include "daemon/update/update_control.h"
#include "daemon/update/update_progress.h"
#include "ipc/ipc_value_list.h"
#include "platform/event_log_args.h"
#include "platform/install_dirs.h"
#include "platform/install_paths.h"
#include "platform/proc/run_cmd.h"
#include "update/client/module_set_journal.h"

namespace {

// Turns client messages into work for the update manager or into direct replies. Start, rollback
// and resume check the message where they read it and put a task on UpdMgr, whose outcome is
// reported by the task and not here. Cancel calls straight into the update control. Progress and
// state answer the asker from the progress record, and clearing the update files runs a command
// and replies with its result. Refusals share one event id and differ in their reason text.
constexpr u32 kRequestEvent = 0x1510007B;
constexpr u32 kUpdateMinimum = 40;
constexpr u32 kRollbackMinimum = 32;
constexpr u32 kClearFilesType = 24;
constexpr u32 kStateType = 79;
constexpr u32 kStateHeaderWords = 9;

// Counts 32-bit words from the start of the header and checks no bounds, so a handler must compare
// msg->size before it reads word 6 or beyond.
u32 word(const IpcMessageHeader *msg, unsigned n) {
  return reinterpret_cast<const u32 *>(msg)[n];
}

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const char *reason) {
  EventLogArg arg("Reason", reason);
  daemon_reply_error(con, msg, kRequestEvent, &arg, nullptr);
}

}  // namespace

// A run for a management command or one that clears the caches is its
// own (the table lets only the daemon and privileged clients ask for
// those); any other waits at most once per user.
void update_start_request(DaemonCon *con, const IpcMessageHeader *msg) {
  // 40 bytes are ten words, which covers words 6 to 9 read below.
  if (msg->size < kUpdateMinimum) return;
  const u32 offset = word(msg, 7);
  const char *identifier = offset ? ipc_msg_get_string(msg, offset) : nullptr;
  const int clear_caches = static_cast<int>(word(msg, 8));
  const int interval_override = static_cast<int>(word(msg, 9));
  if (!identifier && !clear_caches) {
    // Without a connection the requester is the largest uid value, 4294967295. Widened to 64 bits
    // it stays distinct from the -1 that marks a run as not waiting, so such requests join only
    // each other.
    const uid_t requester = con ? con->Identity().uid : static_cast<uid_t>(-1);
    update_run_request(requester, word(msg, 6), interval_override);
    return;
  }
  UpdMgr->AddTask(new UpdateMgrTaskUpdate(word(msg, 6), identifier, clear_caches,
                                          interval_override));
}

void update_cancel_request(DaemonCon *, const IpcMessageHeader *) { cancel_update(); }

void update_progress_request(DaemonCon *con, const IpcMessageHeader *msg) {
  update_progress_send(con, msg->sender_value);
}

void update_files_clear_request(DaemonCon *con, const IpcMessageHeader *msg) {
  const char *base = ug_install_dirs ? ug_install_dirs->slot[INSTALL_DIR_EBASE] : nullptr;
  const std::string module_dir = std::string(base ? base : "") + "/";
  std::string path = module_dir + "data/updfiles";
  // The update files hold a cut install's kept old files until they are
  // back in the module folder.
  if (!module_set_settled(module_dir, module_set_kept_folders(module_dir + "data/"),
                          "Update files not cleared")) {
    refuse(con, msg, "a cut module installation is not undone yet");
    return;
  }
  // The arguments go to the program as separate strings in writable arrays, and "--" ends the
  // options, so the path is never read as one.
  char rm[] = "/bin/rm", rf[] = "-rf", dashes[] = "--";
  char *argv[] = {rm, rf, dashes, path.data(), nullptr};
  const int status = run_cmd(argv, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  if (status == 0) {
    daemon_send_string(con, kClearFilesType, msg->sender_value, nullptr, path.c_str());
    return;
  }
  // Saved at once, because the formatting and allocation below may change errno.
  const int error = errno;
  char command[4096];
  snprintf(command, sizeof command, "\"%s -rf -- %s\"", "/bin/rm", path.c_str());
  IpcValue values[3];
  // The first value is the message text; the command and the error number after it fill its two
  // placeholders in that order.
  ipc_value_init_string(&values[0], "IDUS_ERROR_EXEC|Cannot execute %s: %s");
  ipc_value_init_string(&values[1], command);
  ipc_value_init_i32(&values[2], error);
  buffer *record = ipc_values_serialize(3, nullptr, values);
  daemon_send_error_reply(con, msg->id, msg->sender_value, record);
  // The serialized record belongs to this function and is freed after the reply has been sent.
  BufferFree(record);
}

void update_rollback_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kRollbackMinimum) {
    refuse(con, msg, "UPDATEROLLBACK");
    return;
  }
  // Words 6 and 7 are the low and high half of a signed 64-bit number of seconds: 3600 and 0 pause
  // for an hour, 0xFFFFFFFF twice is -1, a pause without end.
  UpdMgr->AddTask(new UpdateMgrTaskRollback(word(msg, 6), word(msg, 7), nullptr));
}

void update_resume_request(DaemonCon *, const IpcMessageHeader *) {
  UpdMgr->AddTask(new UpdateMgrTaskResume(nullptr));
}

void update_state_request(DaemonCon *con, const IpcMessageHeader *msg) {
  buffer *payload = BufferNew(64);
  u32 header[kStateHeaderWords] = {};
  const u32 phase = update_progress_state(payload);
  header[6] = phase;
  // The progress text, when there is one, starts directly behind the nine-word header, at byte 36;
  // zero means no text.
  header[7] = BufferLength(payload) ? kStateHeaderWords * 4 : 0;
  u64 until = 0;
  // A record that still says stopped is reported as finished once the queried pause end is 0, and
  // its text is dropped along with the offset.
  if (update_pause_query(&until) && phase == UPDATE_PHASE_STOPPED && until == 0) {
    // The pause is over.
    header[6] = UPDATE_PHASE_FINISHED;
    header[7] = 0;
    BufferClear(payload);
  }
  // The lock is held across both the measuring and the copying of the version, so the string
  // cannot change between the two.
  if (daemon_state.lock) qor_rwlock_rdlock(daemon_state.lock);
  // Must be computed before the version is appended, since it is the payload's length at this
  // point that gives the offset. Ten bytes of text put the version at 46; no text puts it at 36.
  header[8] = kStateHeaderWords * 4 + static_cast<u32>(BufferLength(payload));
  // Bounded by the array size, so a version that fills the array without a terminator is still
  // read within it; the zero byte is appended separately.
  const size_t version_length = strnlen(daemon_state.engine_version, sizeof daemon_state.engine_version);
  BufferAppend(payload, daemon_state.engine_version, version_length);
  BufferAppend(payload, "", 1);
  if (daemon_state.lock) qor_rwlock_unlock(daemon_state.lock);
  header[0] = kStateHeaderWords * 4;
  header[1] = kStateType;
  header[2] = msg->sender_value;
  daemon_send_buffer(con, kStateType, msg->sender_value, header, payload);
  BufferFree(payload);
}

void upd_backup_get_config_request(DaemonCon *con, const IpcMessageHeader *msg) {
  refuse(con, msg, "UPD_BACKUP_GET_CONFIG");
}

void upd_backup_set_config_request(DaemonCon *con, const IpcMessageHeader *msg) {
  refuse(con, msg, "UPD_BACKUP_SET_CONFIG");
}
