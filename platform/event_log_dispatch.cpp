// Delivery of one event: standard error, the record callback, and the
// daemon's event queue, or syslog and the text callback when there is no
// usable queue.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstring>

#include "platform/daemon_globals.h"
#include "platform/event_log.h"
#include "platform/event_log_thread.h"
#include "platform/event_record.h"

namespace {

constexpr u32 kRecordTooLongEvent = 0x15100044;
constexpr u32 kQueueUnusableEvent = 0x15100095;
constexpr u32 kQueueSendEvent = 0x15100097;
constexpr size_t kQueueHeader = 20;
constexpr size_t kQueueMax = 8192;

pthread_once_t key_once = PTHREAD_ONCE_INIT;
key_t queue_key = -1;

void compute_key() { queue_key = daemon_ftok_logged(DAEMON_PROJ_EVENT_QUEUE); }

struct QueueMessage {
  long type;
  char body[kQueueMax];
};

// The daemon's event queue when it is usable, or -1 with the cause in *err
// (ENOENT: there is none).
int usable_queue(int *err) {
  pthread_once(&key_once, compute_key);
  if (queue_key == -1) {
    *err = ENOENT;
    return -1;
  }
  const int id = msgget(queue_key, 0);
  msqid_ds ds;
  if (id < 0 || msgctl(id, IPC_STAT, &ds) != 0) {
    *err = errno;
    return -1;
  }
  // Any user could create a queue under the key; only root's is the daemon's.
  if (ds.msg_perm.cuid != 0) {
    *err = EACCES;
    return -1;
  }
  // A reader of another user answers with EPERM, which still means alive.
  if (ds.msg_lrpid > 0 && kill(ds.msg_lrpid, 0) != 0 && errno != EPERM) {
    *err = errno;
    return -1;
  }
  return id;
}

// The event's text for reports about it; the values text is made in *owned.
const char *event_text(const void *record, size_t length, const char *text, buffer **owned) {
  if (text) return text;
  *owned = event_record_values_text(record, length);
  return *owned ? BufferCStr(*owned) : nullptr;
}

void send_to_queue(int queue, u32 targets, u32 cls, u64 tag, const void *record, size_t length,
                   const char *text) {
  if (length + kQueueHeader > kQueueMax) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kRecordTooLongEvent);
    return;
  }
  QueueMessage msg;
  msg.type = 1;
  const u32 header_size = kQueueHeader;
  memcpy(msg.body, &targets, 4);
  memcpy(msg.body + 4, &cls, 4);
  memcpy(msg.body + 8, &tag, 8);
  memcpy(msg.body + 16, &header_size, 4);
  memcpy(msg.body + kQueueHeader, record, length);
  if (msgsnd(queue, &msg, length + kQueueHeader, IPC_NOWAIT) == 0) return;
  const int err = errno;
  if (err == EIDRM) return;
  buffer *owned = nullptr;
  const char *shown = event_text(record, length, text, &owned);
  EventLogArg msg_arg("Msg", shown && *shown ? shown : "UNKNOWN");
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_NO_STORE, err == EAGAIN ? EVENT_CLASS_WARNING : EVENT_CLASS_ERROR,
                  kQueueSendEvent, &msg_arg, &reason);
  BufferFree(owned);
}

}  // namespace

void event_log_dispatch(u32 targets, u32 cls, const void *record, size_t length,
                        const char *text) {
  const u64 tag = event_log_get_thread_tag();
  if (text) {
    event_log_stderr_write(targets, cls, tag, text);
  } else if ((targets & EVENT_TARGET_STDERR) && log_zorvs_s.stderr_enabled) {
    event_log_stderr_write_record(targets, cls, tag, record, length);
  }

  if (!(cls & log_zorvs_s.class_mask)) return;
  event_thread_record *self = event_thread_record_get();
  if (!self || !self->forwarding) return;
  // Events raised while delivering reach standard error only.
  self->forwarding = 0;

  u32 effective = targets & EVENT_TARGET_PASS;
  if ((targets & EVENT_TARGET_CALLBACK) && log_zorvs_s.text_callback)
    effective |= EVENT_TARGET_CALLBACK;
  if ((targets & EVENT_TARGET_SYSLOG) && log_zorvs_s.syslog_enabled) effective |= EVENT_TARGET_SYSLOG;
  if ((targets & EVENT_TARGET_STORE) && log_zorvs_s.app_id) effective |= EVENT_TARGET_STORE;

  if (log_zorvs_s.record_callback) log_zorvs_s.record_callback(effective, cls, record, length, text);

  int err = 0;
  const int queue = usable_queue(&err);
  if (queue >= 0) {
    send_to_queue(queue, effective, cls, tag, record, length, text);
  } else {
    if (effective & (EVENT_TARGET_SYSLOG | EVENT_TARGET_CALLBACK)) {
      buffer *owned = nullptr;
      event_log_syslog_write(effective, cls, tag, event_text(record, length, text, &owned));
      BufferFree(owned);
    }
    if (err != ENOENT) {
      EventLogArgErrno reason("Reason", err);
      event_log_write(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, kQueueUnusableEvent, &reason);
    }
  }
  self->forwarding = 1;
}
