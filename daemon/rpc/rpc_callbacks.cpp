// Watches of settings paths for clients (requests 2050 and 2051) and the
// change messages 2049 they receive. A watch is held by the registry and by
// its connection's close callbacks; it holds its connection until both let
// go, so a connection's close removes all of its watches.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "daemon/core/daemon_con.h"
#include "daemon/rpc/rpc_access.h"
#include "daemon/rpc/rpc_requests.h"
#include "daemon/config/ce_engine.h"
#include "daemon/config/ce_observer.h"
#include "ipc/config_rpc.h"
#include "platform/event_log.h"
#include "platform/lasterr.h"
#include "platform/proc_utils.h"

namespace {

constexpr u32 kRegisterType = 2050;
constexpr u32 kChangeType = 2049;
constexpr u32 kRefusedEvent = 0x1510007B;
constexpr u32 kWatchFailedEvent = 0x1510017A;
constexpr u32 kUnwatchFailedEvent = 0x1510017D;
constexpr u32 kRegisterMinSize = 32;
constexpr u32 kUnregisterMinSize = 28;
constexpr u32 kChangeHeaderSize = 36;

void *watch_key(u32 id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(id)); }

// The engine reports changes to observer objects: a watch's hook turns them
// into notifications by the watch's id.
class WatchHook : public CERefCounterInterface {
 public:
  explicit WatchHook(u32 id) : id_(id) {}
  int Reload() override { return 0; }
  int Changed(const void *change) override { return rpc_callback_notify(change, watch_key(id_)); }

 private:
  const u32 id_;
};

class RPCCallback : public DaemonConCloseCallback {
 public:
  RPCCallback(const char *path, DaemonCon *connection, u32 tag)
      : id(rpc_callback_next_id()), tag(tag), path(strdup_or_abort(path)),
        connection(connection), hook(id) {
    connection->Ref();
  }

  void OnClose(DaemonCon *con, CRQueue *) override {
    if (con) rpc_callback_remove(con, id);
  }
  bool Matches(const void *key) override { return *static_cast<const u32 *>(key) == id; }

  const u32 id;
  const u32 tag;
  char *const path;
  DaemonCon *const connection;
  WatchHook hook;  // the engine's key of the watch

 protected:
  ~RPCCallback() override {
    connection->Unref();
    free(path);
  }
};

pthread_rwlock_t registry_lock = PTHREAD_RWLOCK_INITIALIZER;
std::map<u32, RPCCallback *> registry;  // under registry_lock

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const EventLogArgBase &reason) {
  daemon_reply_error(con, msg, kRefusedEvent, &reason, nullptr);
}

// The path's current value as the engine answers it, masked for a client
// that may not see secrets; none when the engine gives no answer.
char *current_value(const RPCCallback *callback) {
  char *request = rpc_build_screen_values_get_paths(0, 0, callback->path, nullptr);
  char *answer = nullptr;
  const int result = request ? confeng_request(request, &answer, 0) : -1;
  free(request);
  if (result != 0) {
    free(answer);
    return nullptr;
  }
  if (answer && !rpc_client_sees_secrets(callback->connection)) {
    char *masked = settings_mask_secrets(answer);
    free(answer);
    answer = masked;
  }
  return answer;
}

}  // namespace

u32 rpc_callback_id_after(u32 id) { return id + 1 == 0xFFFFFFFFu ? 0 : id + 1; }

u32 rpc_callback_next_id() {
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  static u32 next = 0;
  pthread_mutex_lock(&mutex);
  const u32 id = next;
  next = rpc_callback_id_after(next);
  pthread_mutex_unlock(&mutex);
  return id;
}

void rpc_register_callback_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kRegisterMinSize) {
    refuse(con, msg, EventLogArg("Reason", "RPC_REGISTER_CALLBACK"));
    return;
  }
  u32 path_offset = 0;
  const char *path =
      daemon_msg_word(msg, 7, &path_offset) ? daemon_msg_string(msg, path_offset) : nullptr;
  if (!path || !con) {
    const EventLogArgQorError reason("Reason", qor_lasterr_code());
    const EventLogArg no_path("Path", "NULL");
    daemon_reply_error(con, msg, kWatchFailedEvent, &reason, &no_path);
    return;
  }
  auto *callback = new RPCCallback(path, con, msg->sender_value);
  if (ce_engine_subscribe(ce_ref_counter_callback, &callback->hook, path, 0) != 0) {
    const EventLogArgQorError reason("Reason", qor_lasterr_code());
    const EventLogArg path_arg("Path", path);
    daemon_reply_error(con, msg, kWatchFailedEvent, &reason, &path_arg);
    callback->Unref();
    return;
  }
  callback->Ref();
  con->AddCloseCallback(callback);
  pthread_rwlock_wrlock(&registry_lock);
  registry[callback->id] = callback;
  pthread_rwlock_unlock(&registry_lock);
  u32 header[8] = {kRegisterMinSize, kRegisterType, msg->sender_value, 0, 0, 0, callback->id,
                   kRegisterMinSize};
  daemon_send_string(con, kRegisterType, msg->sender_value, header, callback->path);
}

void rpc_unregister_callback_request(DaemonCon *con, const IpcMessageHeader *msg) {
  const EventLogArg malformed("Reason", "RPC_UNREGISTER_CALLBACK");
  u32 id = 0;
  if (msg->size < kUnregisterMinSize || !daemon_msg_word(msg, 6, &id)) {
    refuse(con, msg, malformed);
    return;
  }
  if (rpc_callback_remove(con, id, con && con->AccessLevel() > 0) != 0) refuse(con, msg, malformed);
}

int rpc_callback_remove(DaemonCon *connection, u32 id, bool any_connection) {
  pthread_rwlock_wrlock(&registry_lock);
  auto found = registry.find(id);
  if (found == registry.end() || (!any_connection && found->second->connection != connection)) {
    pthread_rwlock_unlock(&registry_lock);
    return -1;
  }
  RPCCallback *callback = found->second;
  // The watch's own connection lets go of its close callback.
  connection = callback->connection;
  registry.erase(found);
  pthread_rwlock_unlock(&registry_lock);

  const int result = ce_engine_unsubscribe(ce_ref_counter_callback, &callback->hook, callback->path, 0);
  if (result != 0) {
    const EventLogArg reason("Reason", static_cast<u32>(result));
    const EventLogArg path("Path", callback->path);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kUnwatchFailedEvent, &reason, &path);
  }
  connection->RemoveCloseCallbacks(&id);
  callback->Unref();
  return 0;
}

int rpc_callback_notify(const void *, void *key) {
  const u32 id = static_cast<u32>(reinterpret_cast<uintptr_t>(key));
  // Held while sending, so that a removal waits until the message is queued.
  pthread_rwlock_rdlock(&registry_lock);
  auto found = registry.find(id);
  if (found != registry.end()) {
    const RPCCallback *callback = found->second;
    // Without an answer there is nothing to tell the client for this change.
    if (char *value = current_value(callback)) {
      u32 header[9] = {kChangeHeaderSize, kChangeType, callback->tag, 0, 0, 0, 0,
                       kChangeHeaderSize, callback->id};
      daemon_send_string(callback->connection, kChangeType, callback->tag, header, value);
      free(value);
    }
  }
  pthread_rwlock_unlock(&registry_lock);
  return 0;
}

size_t rpc_callback_count_of(DaemonCon *connection) {
  size_t count = 0;
  pthread_rwlock_rdlock(&registry_lock);
  for (const auto &watch : registry)
    if (watch.second->connection == connection) ++count;
  pthread_rwlock_unlock(&registry_lock);
  return count;
}

size_t rpc_callback_count() {
  pthread_rwlock_rdlock(&registry_lock);
  const size_t count = registry.size();
  pthread_rwlock_unlock(&registry_lock);
  return count;
}
