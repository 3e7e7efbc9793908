// Parked requests by coordination id, their time-out on the run loop and
// the requests re-queued with the coordinators' decisions.
#include "daemon/core/file_coordination.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "daemon/core/daemon_con.h"
#include "ipc/eloop_timer.h"
#include "ipc/ipc_catalogue.h"
#include "platform/buffer.h"
#include "platform/qor_time.h"

namespace {

constexpr u32 kHeaderSize = 40;
constexpr u64 kTimeoutMs = 1000;
constexpr u32 kNormalList = 0;

// What a decision code does with the parked request.
struct Decision {
  bool requeue;
  int flags;  // DaemonReq flags of the re-queued request
  bool notify;
};

Decision decide(u8 code) {
  switch (code) {
    case 0:
    case 1:
    case 6:
      return {false, 0, false};
    case 2:
    case 4:
      return {true, DAEMON_REQ_COORDINATED, true};
    case 3:
      return {true, DAEMON_REQ_COORDINATED | DAEMON_REQ_NO_SCAN, false};
    case 5:
      return {true, DAEMON_REQ_COORDINATED, false};
    default:
      return {true, 0, false};
  }
}

// One parked request; holds a reference to it.
struct FCoordinatorElement {
  DaemonReq *request = nullptr;
  u64 created_ms = 0;
};

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<u32, FCoordinatorElement> file_coordination_table;
ELoopTimer *coordination_timer = nullptr;
std::atomic<u32> last_id{0};

void lock() {
  if (pthread_mutex_lock(&table_lock) != 0) abort();
}
void unlock() {
  if (pthread_mutex_unlock(&table_lock) != 0) abort();
}

// A re-queued request that tells the coordinators, once it was served and
// released, that the file is done.
class DaemonReqFileCoordination : public DaemonReq {
 public:
  DaemonReqFileCoordination(DaemonCon *con, const void *message, u32 length,
                            const DaemonIdentity &identity, const char *text, int flags,
                            bool notify, u32 id, const char *path)
      : DaemonReq(con, message, length, &identity, text, 0, daemon_next_sequence(), flags),
        notify_(notify),
        id_(id),
        path_(path ? strdup(path) : nullptr) {
    if (path && !path_) abort();
  }

 protected:
  ~DaemonReqFileCoordination() override {
    if (notify_) file_coordination_send(FILE_COORDINATION_DONE, id_, path_, nullptr);
    free(path_);
  }

 private:
  bool notify_;
  u32 id_;
  char *path_;
};

// Puts request back into list 0 with flags, keeping its descriptor.
void requeue(DaemonReq *parked, DaemonReq *copy) {
  if (parked) copy->SetFd(parked->TakeFd());
  if (crqueue)
    crqueue->Enqueue(copy, kNormalList, false);
  else
    copy->Unref();
}

void timer_tick(ELoopTimer *, RefObj *) {
  const u64 now = qor_clock_ms();
  std::vector<DaemonReq *> expired;
  lock();
  for (auto it = file_coordination_table.begin(); it != file_coordination_table.end();) {
    if (now - it->second.created_ms > kTimeoutMs) {
      expired.push_back(it->second.request);
      it = file_coordination_table.erase(it);
    } else {
      ++it;
    }
  }
  if (file_coordination_table.empty()) coordination_timer->Stop();
  unlock();
  // Unanswered: scanned as coordinated, and no "done" follows.
  for (DaemonReq *parked : expired) {
    const DaemonIdentity identity = parked->Identity();
    requeue(parked,
            new DaemonReq(parked->Con(), parked->Message(), parked->Length(), &identity,
                          parked->Text(), 0, daemon_next_sequence(), DAEMON_REQ_COORDINATED));
    parked->Unref();
  }
}

// Registers the parked request; the timer fires 1000 ms after the newest.
void park(u32 id, DaemonReq *request) {
  request->Ref();
  DaemonReq *replaced = nullptr;
  lock();
  FCoordinatorElement &entry = file_coordination_table[id];
  replaced = entry.request;
  entry = {request, qor_clock_ms()};
  if (!coordination_timer) {
    coordination_timer = new ELoopTimer();
    coordination_timer->Init(kTimeoutMs, timer_tick, nullptr);
  }
  coordination_timer->Start();
  unlock();
  if (replaced) replaced->Unref();
}

// Takes the parked request of id out of the table (the caller owns its
// reference), none when it is not there.
DaemonReq *unpark(u32 id) {
  DaemonReq *request = nullptr;
  lock();
  auto it = file_coordination_table.find(id);
  if (it != file_coordination_table.end()) {
    request = it->second.request;
    file_coordination_table.erase(it);
  } else if (file_coordination_table.empty() && coordination_timer) {
    coordination_timer->Stop();
  }
  unlock();
  return request;
}

u32 word(const IpcMessageHeader *msg, unsigned n) {
  u32 value = 0;
  daemon_msg_word(msg, n, &value);
  return value;
}

// The request copy an answer carries: word 9 and word 8 inside the answer,
// a length of at least a header that the copy's own size repeats. The copy
// need not be aligned.
const void *carried_copy(const IpcMessageHeader *msg, u32 *length) {
  const u32 offset = word(msg, 9);
  *length = word(msg, 8);
  if (offset == 0 || *length < IPC_HEADER_SIZE || u64{offset} + *length > msg->size) return nullptr;
  const u8 *copy = reinterpret_cast<const u8 *>(msg) + offset;
  u32 size = 0;
  memcpy(&size, copy, sizeof size);
  return size == *length ? copy : nullptr;
}

}  // namespace

int file_coordination_send(u8 kind, u32 id, const char *path, const IpcMessageHeader *request) {
  u32 header[10] = {kHeaderSize, IPC_MSG_FILE_COORDINATION, id, 0, 0, 0, kind, 0, 0, 0};
  buffer *payload = BufferNew(0);
  if (path) header[7] = ipc_payload_add_string(kHeaderSize, payload, path);
  if (request) {
    header[9] = ipc_payload_add(kHeaderSize, payload, request, request->size);
    header[8] = request->size;
  }
  const int none_took = DaemonBroadcastWriter(CLIENT_ID_COORDINATOR, nullptr, nullptr)
                            .Send(IPC_MSG_FILE_COORDINATION, id, header, BufferData(payload),
                                  static_cast<u32>(BufferLength(payload)));
  BufferFree(payload);
  return none_took ? 0 : 1;
}

int file_coordination_request(DaemonReq *request, const char *path) {
  if (!crqueue || crqueue->FindByAppId(CLIENT_ID_COORDINATOR) == 0) return 0;
  const u32 id = last_id.fetch_add(1) + 1;
  // Parked before the question goes out, so an early answer finds it.
  park(id, request);
  if (file_coordination_send(FILE_COORDINATION_QUESTION, id, path, request->Message())) return 1;
  if (DaemonReq *parked = unpark(id)) parked->Unref();
  return 0;
}

void file_coordination_reply_handle(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kHeaderSize) return;
  const u32 id = msg->sender_value;
  const Decision decision = decide(static_cast<u8>(word(msg, 6)));
  const u32 path_offset = word(msg, 7);
  const char *path = path_offset ? daemon_msg_string(msg, path_offset) : nullptr;
  DaemonReq *parked = unpark(id);

  DaemonCon *target = con;
  u32 length = 0;
  const void *message = path_offset && !path ? nullptr : carried_copy(msg, &length);
  DaemonIdentity identity = con->Identity();
  const char *text = nullptr;
  if (parked) {
    if (parked->Con()) target = parked->Con();
    message = parked->Message();
    length = parked->Length();
    identity = parked->Identity();
    text = parked->Text();
  }
  if (decision.requeue) {
    if (target && message) {
      requeue(parked, new DaemonReqFileCoordination(target, message, length, identity, text,
                                                    decision.flags, decision.notify, id, path));
    } else if (target) {
      file_coordination_send(FILE_COORDINATION_DONE, id, path, nullptr);
    }
  }
  if (parked) parked->Unref();
}

size_t file_coordination_pending() {
  lock();
  const size_t count = file_coordination_table.size();
  unlock();
  return count;
}
