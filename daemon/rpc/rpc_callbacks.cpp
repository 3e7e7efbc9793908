// Watches of settings paths for clients (requests 2050 and 2051) and the
// change messages 2049 they receive. A watch is held by the registry and by
// its connection's close callbacks; it holds its connection until both let
// go, so a connection's close removes all of its watches.
//
// The client watches reach the engine as one watch of the whole tree, held
// while any of them is: a change costs its writer one call whatever clients
// watch, and the fan-out makes and sends their messages on its own thread.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/daemon_con.h"
#include "daemon/rpc/rpc_access.h"
#include "daemon/rpc/rpc_requests.h"
#include "daemon/rpc/watch_fanout.h"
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

class RPCCallback : public DaemonConCloseCallback {
 public:
  RPCCallback(const char *path, DaemonCon *connection, u32 tag)
      : id(rpc_callback_next_id()), tag(tag), path(strdup_or_abort(path)),
        connection(connection) {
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

 protected:
  ~RPCCallback() override {
    connection->Unref();
    free(path);
  }
};

std::mutex registry_lock;
std::map<u32, RPCCallback *> registry;  // under registry_lock

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const EventLogArgBase &reason) {
  daemon_reply_error(con, msg, kRefusedEvent, &reason, nullptr);
}

// A settings text that may carry secrets is wiped before it is freed.
void wipe_and_free(char *text) {
  if (!text) return;
  explicit_bzero(text, strlen(text));
  free(text);
}

// The fan-out's view of the client connections and the engine.
class ClientOutlet : public WatchFanout::Outlet {
 public:
  State StateOf(void *connection) override {
    auto *con = static_cast<DaemonCon *>(connection);
    if (con->PeerGone()) return State::kGone;
    return con->PendingWriteBytes() > kRpcWatchMessagesMark ? State::kBacklogged : State::kTakes;
  }

  bool SeesSecrets(void *connection) override {
    return rpc_client_sees_secrets(static_cast<DaemonCon *>(connection));
  }

  // The path's current value as the engine answers it, masked for a client
  // that may not see secrets; none when the engine gives no answer.
  std::shared_ptr<const std::string> Read(const std::string &path, bool masked) override {
    char *request = rpc_build_screen_values_get_paths(0, 0, path.c_str(), nullptr);
    char *answer = nullptr;
    const int result = request ? confeng_request(request, &answer, 0) : -1;
    free(request);
    if (result != 0 || !answer) {
      wipe_and_free(answer);
      return nullptr;
    }
    if (masked) {
      char *plain = answer;
      answer = settings_mask_secrets(plain);
      wipe_and_free(plain);
      if (!answer) return nullptr;
    }
    std::shared_ptr<const std::string> value(new std::string(answer), [](const std::string *text) {
      explicit_bzero(const_cast<char *>(text->data()), text->size());
      delete text;
    });
    wipe_and_free(answer);
    return value;
  }

  void Send(void *connection, u32 tag, u32 id, const std::string &value) override {
    u32 header[9] = {kChangeHeaderSize, kChangeType, tag, 0, 0, 0, 0, kChangeHeaderSize, id};
    daemon_send(static_cast<DaemonCon *>(connection), kChangeType, tag, header, value.c_str(),
                static_cast<u32>(value.size() + 1));
  }
};

std::mutex fanout_lock;
WatchFanout *fanout_made = nullptr;  // under fanout_lock
bool fanout_stopped = false;         // under fanout_lock

// Never destroyed, with its outlet: a connection's close may still remove
// its watches while the process exits. Its thread runs until
// rpc_watches_stop.
WatchFanout &fanout() {
  std::lock_guard<std::mutex> hold(fanout_lock);
  if (!fanout_made) {
    fanout_made = new WatchFanout(new ClientOutlet);
    if (!fanout_stopped) fanout_made->Start();
  }
  return *fanout_made;
}

// The engine's one watch for every client watch: it hands the changed paths
// to the fan-out and returns.
class ChangeHook : public CERefCounterInterface {
 public:
  int Reload() override { return 0; }
  int Changed(const void *change) override {
    fanout().Changed(ce_engine_changed_paths(change));
    return 0;
  }
};

std::mutex engine_watch_lock;
size_t engine_watch_holders = 0;  // under engine_watch_lock

// Never destroyed: the engine may call it while the process exits.
ChangeHook &engine_hook() {
  static ChangeHook *const hook = new ChangeHook;
  return *hook;
}

// The engine's watch is taken with the first client watch -> 0 or the
// engine's code.
int hold_engine_watch() {
  std::lock_guard<std::mutex> hold(engine_watch_lock);
  if (engine_watch_holders == 0) {
    const int result = ce_engine_subscribe(ce_ref_counter_callback, &engine_hook(), "", 0);
    if (result != 0) return result;
  }
  ++engine_watch_holders;
  return 0;
}

// ... and let go with the last.
void release_engine_watch() {
  std::lock_guard<std::mutex> hold(engine_watch_lock);
  if (--engine_watch_holders > 0) return;
  const int result = ce_engine_unsubscribe(ce_ref_counter_callback, &engine_hook(), "", 0);
  if (result != 0) {
    const EventLogArg reason("Reason", static_cast<u32>(result));
    const EventLogArg path("Path", "");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kUnwatchFailedEvent, &reason, &path);
  }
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
  if (hold_engine_watch() != 0) {
    const EventLogArgQorError reason("Reason", qor_lasterr_code());
    const EventLogArg path_arg("Path", path);
    daemon_reply_error(con, msg, kWatchFailedEvent, &reason, &path_arg);
    return;
  }
  // One reference for the registry, one for the connection's close
  // callbacks. Once both hold it, a close or another client's removal may
  // end the watch at any moment: what the answer needs is taken before.
  auto *callback = new RPCCallback(path, con, msg->sender_value);
  callback->Ref();
  const u32 id = callback->id;
  // Every change from here on reaches the client: it may read the path once
  // after this answer and miss nothing.
  fanout().Add(id, callback->tag, path, con);
  {
    std::lock_guard<std::mutex> hold(registry_lock);
    registry[id] = callback;
  }
  con->AddCloseCallback(callback);
  // A connection that closed meanwhile may have run its close callbacks
  // before this one was added: the watch ends here instead.
  if (con->IsClosed()) {
    rpc_callback_remove(con, id);
    return;
  }
  u32 header[8] = {kRegisterMinSize, kRegisterType, msg->sender_value, 0, 0, 0, id,
                   kRegisterMinSize};
  daemon_send_string(con, kRegisterType, msg->sender_value, header, path);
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
  RPCCallback *callback;
  {
    std::lock_guard<std::mutex> hold(registry_lock);
    auto found = registry.find(id);
    if (found == registry.end() || (!any_connection && found->second->connection != connection))
      return -1;
    callback = found->second;
    registry.erase(found);
  }
  // No message to the watch is under way once the fan-out let it go.
  fanout().Remove(id);
  release_engine_watch();
  // The watch's own connection lets go of its close callback.
  callback->connection->RemoveCloseCallbacks(&id);
  callback->Unref();
  return 0;
}

size_t rpc_callback_count_of_user(uid_t uid, bool (*counted)(DaemonCon *con)) {
  size_t count = 0;
  std::lock_guard<std::mutex> hold(registry_lock);
  for (const auto &watch : registry) {
    DaemonCon *con = watch.second->connection;
    if (con->Identity().uid == uid && counted(con)) ++count;
  }
  return count;
}

void rpc_watches_stop() {
  WatchFanout *made;
  {
    std::lock_guard<std::mutex> hold(fanout_lock);
    fanout_stopped = true;
    made = fanout_made;
  }
  // Outside the lock: a pass under way may end a watch, which asks for it.
  if (made) made->Stop();
}

size_t rpc_callback_count() {
  std::lock_guard<std::mutex> hold(registry_lock);
  return registry.size();
}
