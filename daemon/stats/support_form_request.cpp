// Request 41 (SUPPFORM): the lists of modes 0 and 1, a new bundle (mode 2),
// and the release (3) or discarding (4) of a bundle that waited for the
// user's confirmation. Modes 3 and 4 act only on unfinished names in the
// queue directory itself.
#include <cstdio>
#include <cstdlib>

#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/stats/support_form.h"
#include "daemon/stats/support_form_internal.h"
#include "engine/host/engine_instance.h"
#include "platform/event_log_args.h"
#include "platform/install_type.h"
#include "platform/oom.h"
#include "platform/qor_path.h"

namespace {

// Dispatches a support form request by its mode word and sends the reply. Sizes are checked before
// the mode's handler reads its words, and the names for release or discard must pass the queue
// check before a file is touched. Lists are collected in a buffer owned here, while building a
// bundle is handed on together with the request's descriptor.
constexpr u32 kType = 41;
constexpr u32 kBadRequestEvent = 0x1510007B;
// Lengths count 4-byte words: 28 is the 7 header words, ending with the mode; 36 adds the two name
// offsets at words 7 and 8; 84 is 21 words.
constexpr u32 kHeaderLength = 28;
constexpr u32 kBuildLength = 84;
constexpr u32 kNamesLength = 36;
constexpr u32 kReplyDone = 2;

void refuse(DaemonCon *con, const IpcMessageHeader *msg) {
  const EventLogArg reason("Reason", "SUPPFORM");
  daemon_reply_error(con, msg, kBadRequestEvent, &reason, nullptr);
}

void reply_code(DaemonCon *con, const IpcMessageHeader *msg, u32 code, buffer *body) {
  u32 header[7] = {kHeaderLength, kType, msg->sender_value, 0, 0, 0, code};
  daemon_send_buffer(con, kType, msg->sender_value, header, body);
}

void send_list(DaemonCon *con, const IpcMessageHeader *msg, u32 mode) {
  buffer *body = BufferNew(0);
  if (!body) qor_out_of_memory();
  // Without an install type record the OVR entries are left out.
  const bool ovr_enabled = zorvs_itype && zorvs_itype->ovr_enabled;
  if (suppform_engine_list(ug_zorvs_scanner, mode, ovr_enabled, body) == 0)
    reply_code(con, msg, mode, BufferIsEmpty(body) ? nullptr : body);
  else
    suppform_reply_lasterr(con, msg);
  BufferFree(body);
}

void release_or_discard(DaemonCon *con, const IpcMessageHeader *msg, u32 mode) {
  u32 form_at = 0, archive_at = 0;
  daemon_msg_word(msg, 7, &form_at);
  daemon_msg_word(msg, 8, &archive_at);
  const char *form = daemon_msg_string(msg, form_at);
  const char *archive = daemon_msg_string(msg, archive_at);
  // Both names are checked before either is acted on, so one bad name leaves both files alone.
  if (!suppform_in_queue(form, 's') || !suppform_in_queue(archive, 'a')) return refuse(con, msg);
  if (mode == 3) {
    for (const char *path : {form, archive}) {
      // Not null here, since the queue check has required a leading '_'. The string is freed after
      // the rename.
      char *final_name = suppform_final_name(path);
      // The result is not used: a form queued without an archive comes with the name of one that
      // was never made, and its release is still answered as done.
      qor_file_rename(path, nullptr, final_name, nullptr, 0);
      free(final_name);
    }
  } else if (suppform_file_delete(form, con, msg) != 0 ||
             suppform_file_delete(archive, con, msg) != 0) {
    // The failed delete has already sent its error reply, so a second answer must not follow. The
    // form goes first; when that fails, the archive is kept.
    return;
  }
  reply_code(con, msg, kReplyDone, nullptr);
}

}  // namespace

void suppform_request(DaemonCon *con, const IpcMessageHeader *msg, int fd) {
  u32 mode = 0;
  if (!daemon_msg_word(msg, 6, &mode) || msg->size < kHeaderLength) return refuse(con, msg);
  switch (mode) {
    case 0:
    case 1:
      return send_list(con, msg, mode);
    case 2:
      if (msg->size < kBuildLength) return refuse(con, msg);
      return suppform_build(con, msg, fd);
    case 3:
    case 4:
      if (msg->size < kNamesLength) return refuse(con, msg);
      return release_or_discard(con, msg, mode);
    default:
      // An unknown mode gets no reply at all.
      return;
  }
}
