// The receiving thread of the event queue: it creates or reopens the queue
// (a queue left by a scanner that was killed is drained like a new one),
// writes out every message until it is stopped, and removes the queue.
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "daemon/events/event_queue.h"
#include "platform/daemon_globals.h"
#include "platform/event_log.h"
#include "platform/qor_event.h"

namespace {

constexpr size_t kThreadStack = 0x200000;
constexpr int kQueueMode = 0660;
constexpr long kWakeType = 2;  // an empty message of this type only wakes the receiver
constexpr u32 kAttributesEvent = 0x151000D3;
constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr u32 kThreadStartEvent = 0x151000F8;
constexpr u32 kQueueOpenEvent = 0x15100093;
constexpr u32 kQueueRemoveEvent = 0x15100094;
constexpr u32 kReceiveEvent = 0x15100096;
constexpr int kExitResources = 71;

struct ReceivedMessage {
  long type;
  char text[EVENT_QUEUE_TEXT_MAX + 1];  // one byte more than a sender may send
};

pthread_t receiver;
bool running = false;
std::atomic<bool> stop_requested{false};
std::atomic<int> queue_id{-1};
qor_event_group *ready = nullptr;

[[noreturn]] void fail(u32 event_id, const EventLogArgBase *reason) {
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, reason);
  _exit(kExitResources);
}

// The daemon's queue, created when missing. Anyone may create a queue under
// the key before us; one that is not our own is removed and made anew.
int open_queue() {
  const key_t key = daemon_ftok_logged(DAEMON_PROJ_EVENT_QUEUE);
  if (key == -1) return -1;
  const int id = msgget(key, IPC_CREAT | kQueueMode);
  if (id < 0) return -1;
  msqid_ds status;
  if (msgctl(id, IPC_STAT, &status) != 0) return -1;
  if (status.msg_perm.cuid == geteuid()) return id;
  if (msgctl(id, IPC_RMID, nullptr) != 0) return -1;
  return msgget(key, IPC_CREAT | IPC_EXCL | kQueueMode);
}

// A pause between failing receives, so that a queue removed under us does
// not turn the thread into a busy loop.
void pause_after_failure() {
  const timespec pause = {0, 100 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

void receive_until_stopped(int queue) {
  ReceivedMessage message;
  bool failing = false;
  while (!stop_requested.load()) {
    const ssize_t size = msgrcv(queue, &message, sizeof message.text, 0, MSG_NOERROR);
    if (size < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // One event for a run of failures, not one per retry.
      if (!failing) {
        EventLogArgErrno reason("Reason", err);
        event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kReceiveEvent, &reason);
      }
      failing = true;
      pause_after_failure();
      continue;
    }
    failing = false;
    if (message.type == kWakeType && size == 0) continue;
    event_queue_deliver(message.text, static_cast<size_t>(size));
  }
}

void *event_queue_thread(void *) {
  // Events about the queue must not travel through it.
  event_log_set_forwarding(0);
  const int queue = open_queue();
  if (queue < 0) {
    EventLogArgErrno reason("Reason", errno);
    fail(kQueueOpenEvent, &reason);
  }
  queue_id.store(queue);
  qor_event_set(ready, 0);
  receive_until_stopped(queue);
  if (msgctl(queue, IPC_RMID, nullptr) != 0 && errno != EPERM) {
    // EPERM: the scanner runs as the restricted user and the manager, which
    // owns the queue, removes it at its stop.
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kQueueRemoveEvent, &reason);
  }
  queue_id.store(-1);
  return nullptr;
}

}  // namespace

void event_queue_start() {
  pthread_attr_t attributes;
  int err = pthread_attr_init(&attributes);
  if (err == 0) err = pthread_attr_setstacksize(&attributes, kThreadStack);
  if (err != 0) {
    EventLogArgErrno reason("Reason", err);
    fail(kAttributesEvent, &reason);
  }
  ready = qor_event_create(1, 0);
  if (!ready) fail(kOutOfMemoryEvent, nullptr);
  stop_requested.store(false);
  err = pthread_create(&receiver, &attributes, event_queue_thread, nullptr);
  if (err != 0) {
    EventLogArg reason("Reason", static_cast<i32>(err));
    fail(kThreadStartEvent, &reason);
  }
  qor_event_wait_group(ready, 0, -1);
  qor_event_destroy(ready);
  ready = nullptr;
  pthread_attr_destroy(&attributes);
  running = true;
}

void event_queue_stop() {
  if (!running) return;
  stop_requested.store(true);
  // A stop signal landing between the thread's flag test and its receive
  // would not interrupt anything: a wake-up message always ends the wait.
  // A full queue needs none, and a removed one fails the receive at once.
  const int queue = queue_id.load();
  long wake = kWakeType;
  if (queue >= 0) msgsnd(queue, &wake, 0, IPC_NOWAIT);
  pthread_join(receiver, nullptr);
  running = false;
}

void event_queue_set_group(gid_t gid) {
  const key_t key = daemon_ftok(DAEMON_PROJ_EVENT_QUEUE);
  if (key == -1) return;
  const int id = msgget(key, 0);
  msqid_ds status;
  if (id < 0 || msgctl(id, IPC_STAT, &status) != 0) return;
  status.msg_perm.gid = gid;
  status.msg_perm.mode = kQueueMode;
  msgctl(id, IPC_SET, &status);
}
